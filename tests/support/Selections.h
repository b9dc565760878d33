#pragma once
// The CLIPBOARD and PRIMARY as another application on the display meets
// them: a form read, a text copied (GTK, main thread).
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Platform/Insertion.h"

// A failure names a saved form by its target, the type it was answered in
// and its size, not its bytes.
inline void PrintTo(const SelectionForm& form, std::ostream* out) {
    *out << form.target << " as " << form.answeredType() << ", " << form.bytes.size() << " bytes";
}

namespace selections {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// "the same" when `got` is `expected`; else how it differs, for a failure's
// message that names a large form by its size rather than its bytes.
inline std::string describe(const std::optional<Bytes>& got, const Bytes& expected) {
    if (!got) return "none";
    if (*got == expected) return "the same";
    const auto firstDifference = std::mismatch(got->begin(), got->end(), expected.begin(), expected.end()).first;
    return std::to_string(got->size()) + " bytes instead of " + std::to_string(expected.size()) + ", first differing at " +
           std::to_string(firstDifference - got->begin());
}

// One form of a selection as its owner answered it: in which type, and its bytes.
struct Answer {
    std::string type;
    Bytes bytes;
    bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << answer.type << " \"" << std::string(answer.bytes.begin(), answer.bytes.end()) << "\"";
}

// One form of a selection, none when its owner has none (or there is no owner).
inline std::optional<Answer> answer(GdkAtom selection, const char* target) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(gtk_clipboard_get(selection), gdk_atom_intern(target, FALSE));
    if (!data) return std::nullopt;
    const gint length = gtk_selection_data_get_length(data);
    const guchar* bytes = gtk_selection_data_get_data(data);
    std::optional<Answer> out;
    if (length >= 0 && bytes) {
        gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
        out = Answer{type ? type : "", Bytes(bytes, bytes + length)};
        g_free(type);
    }
    gtk_selection_data_free(data);
    return out;
}

// The bytes of one form.
inline std::optional<Bytes> read(GdkAtom selection, const char* target) {
    auto got = answer(selection, target);
    return got ? std::optional<Bytes>(std::move(got->bytes)) : std::nullopt;
}

inline void copy(GdkAtom selection, const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(selection), text.c_str(), static_cast<gint>(text.size()));
    gdk_display_flush(gdk_display_get_default());
}

// The same through a plain X connection (of a display GTK is not on); none
// when no answer came within `seconds`.
inline std::optional<Bytes> readOn(Display* display, const char* selection, const char* target, double seconds) {
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "ONDIRA_TEST_READ", False);
    XConvertSelection(display, XInternAtom(display, selection, False), XInternAtom(display, target, False), property, window,
                      CurrentTime);
    XFlush(display);
    std::optional<Bytes> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (XEvent event; std::chrono::steady_clock::now() < deadline;) {
        if (!XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, 20);
            continue;
        }
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (event.xselection.property != None &&
            XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data && format == 8)
            out = Bytes(data, data + count);
        if (data) XFree(data);
        break;
    }
    XDestroyWindow(display, window);
    return out;
}

}  // namespace selections
