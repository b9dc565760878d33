// ondira-clipboard-keeper: what Ondira owned on the clipboard when it quit,
// served after it has gone. On X11 a clipboard lives in the process that owns
// it, and Ondira owns the user's own clipboard after it put it back behind a
// paste; without a keeper the user's copy would go with it.
//
// Started by Ondira as it quits, with the selections on standard input
// (ClipboardKeeperWire.h). It takes each selection only while the window
// that Ondira owned it with, or nobody, owns it still, answers "kept" (or
// "none") on standard output, and then serves each selection it took until
// another application takes that one. Where a clipboard manager runs, it
// hands the CLIPBOARD to it by the desktop's convention (SAVE_TARGETS on the
// CLIPBOARD_MANAGER selection). It ends once it holds nothing, or when the
// display closes. It writes nothing anywhere and holds nothing but what it
// was given.
#include "Platform/Gtk/ClipboardKeeperWire.h"
#include "Platform/Gtk/SelectionOwnership.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace keeper = platform::clipboard::keeper;

namespace {

// How long a clipboard manager may take to save the forms before the keeper
// goes on serving them itself.
constexpr guint kManagerBoundSeconds = 10;

enum ExitStatus { kept = 0, unreadableInput = 2, noDisplay = 3 };

bool readAll(int fd, std::string& out) {
    // Ondira gives us memory of our own (a memfd) whose size is known: read
    // that into one block, not a string that copies a large image each time
    // it grows. Anything after it (nothing, from Ondira) is read as from a pipe.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::size_t>(st.st_size) <= keeper::kMaxInput) {
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        out.resize(done);
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (out.size() + static_cast<std::size_t>(n) > keeper::kMaxInput) return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Says how it went to the program waiting for us, then lets go of its pipe,
// so nothing of ours keeps it (or whoever reads the program's output) waiting.
void answer(const char* word) {
    const std::string line = std::string(word) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, STDOUT_FILENO);
        ::close(devNull);
    }
}

struct Held {
    keeper::HeldSelection selection;
    GdkAtom atom = GDK_NONE;
    bool held = false;  // ours on the display, until another client takes it
};

void provide(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
    const auto* held = static_cast<const Held*>(user);
    const keeper::HeldSelection& s = held->selection;
    if (s.isText) {
        gtk_selection_data_set_text(data, s.text.c_str(), static_cast<gint>(s.text.size()));
        return;
    }
    if (info >= s.forms.size()) return;
    const SelectionForm& form = s.forms[info];
    gtk_selection_data_set(data, gdk_atom_intern(form.answeredType().c_str(), FALSE), 8, form.bytes.data(),
                           static_cast<gint>(form.bytes.size()));
}

std::vector<Held>* gHeld = nullptr;
bool gDone = false;
// While a clipboard manager saves the CLIPBOARD. A manager takes the
// CLIPBOARD as soon as it has the answer to its first request and fetches
// the large forms (in pieces, INCR) only after that: the keeper must stay to
// send them, and losing the CLIPBOARD to the manager is no new copy.
bool gHandingOff = false;

// Whenever it comes, before the main loop runs or in it.
void end() {
    gDone = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

void endOnceNothingHeld() {
    if (gHandingOff || !gHeld) return;
    for (const Held& h : *gHeld)
        if (h.held) return;
    end();
}

void lost(GtkClipboard*, gpointer user) {
    static_cast<Held*>(user)->held = false;
    endOnceNothingHeld();
}

// The targets a selection offers, in the order of their forms.
std::vector<GdkAtom> targetsOf(const Held& held) {
    std::vector<GdkAtom> atoms;
    if (held.selection.isText) {
        GtkTargetList* list = gtk_target_list_new(nullptr, 0);
        gtk_target_list_add_text_targets(list, 0);
        gint count = 0;
        GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
        for (gint i = 0; i < count; ++i) atoms.push_back(gdk_atom_intern(table[i].target, FALSE));
        gtk_target_table_free(table, count);
        gtk_target_list_unref(list);
        return atoms;
    }
    for (const auto& form : held.selection.forms) atoms.push_back(gdk_atom_intern(form.target.c_str(), FALSE));
    return atoms;
}

bool take(Held& held) {
    // The entry's info is the form's index; text is made for any of them.
    const std::vector<GdkAtom> atoms = targetsOf(held);
    std::vector<gchar*> names;
    std::vector<GtkTargetEntry> entries;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        names.push_back(gdk_atom_name(atoms[i]));
        entries.push_back({names.back(), 0, static_cast<guint>(i)});
    }
    const gboolean ok = gtk_clipboard_set_with_data(gtk_clipboard_get(held.atom), entries.data(),
                                                    static_cast<guint>(entries.size()), provide, lost, &held);
    for (gchar* name : names) g_free(name);
    return ok;
}

guint gHandOffBound = 0;

GdkFilterReturn managerAnswered(GdkXEvent* xevent, GdkEvent*, gpointer);

void handOffEnded() {
    gHandingOff = false;
    gdk_window_remove_filter(nullptr, managerAnswered, nullptr);
    if (gHandOffBound) g_source_remove(gHandOffBound);
    gHandOffBound = 0;
    endOnceNothingHeld();
}

// The clipboard manager's answer to our SAVE_TARGETS request, saved or
// refused: the forms it wanted have all been sent by then. What the keeper
// still owns it goes on serving.
GdkFilterReturn managerAnswered(GdkXEvent* xevent, GdkEvent*, gpointer) {
    const XEvent* event = static_cast<const XEvent*>(xevent);
    if (event->type != SelectionNotify) return GDK_FILTER_CONTINUE;
    Display* display = event->xselection.display;
    if (event->xselection.selection != XInternAtom(display, "CLIPBOARD_MANAGER", False)) return GDK_FILTER_CONTINUE;
    handOffEnded();
    return GDK_FILTER_CONTINUE;
}

void handToClipboardManager(GdkDisplay* display, const Held& held) {
    if (!gdk_display_supports_clipboard_persistence(display)) return;
    GdkWindow* ours = platform::clipboard::ownWindowOwning(display, held.atom);
    if (!ours) return;
    gHandingOff = true;
    gdk_window_add_filter(nullptr, managerAnswered, nullptr);
    // Naming the targets to save gives the request a property, which the
    // manager's answer names again when it saved them.
    const std::vector<GdkAtom> targets = targetsOf(held);
    gdk_display_store_clipboard(display, ours, gdk_x11_get_server_time(ours), targets.data(),
                                static_cast<gint>(targets.size()));
    // A manager that never answers leaves the forms with us.
    gHandOffBound = g_timeout_add_seconds(
        kManagerBoundSeconds,
        [](gpointer) -> gboolean {
            gHandOffBound = 0;
            handOffEnded();
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

int main() {
    // Nothing of Ondira's but the three streams it gave us stays open here.
    ::close_range(3, ~0U, 0);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);

    // Not an application the user works with: nothing for assistive technologies.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Reading a large clipboard and starting GTK each take a good part of
    // the time Ondira waits for our answer as it quits: both at once.
    std::optional<std::vector<keeper::HeldSelection>> selections;
    std::thread reader([&selections] {
        std::string input;
        if (readAll(STDIN_FILENO, input)) selections = keeper::decode(input);
    });
    const bool displayUp = gtk_init_check(nullptr, nullptr) && GDK_IS_X11_DISPLAY(gdk_display_get_default());
    reader.join();
    // What we were given may be held in memory for us alone: let it go once read.
    if (const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC); devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::close(devNull);
    }
    if (!selections) {
        std::fprintf(stderr, "ondira-clipboard-keeper: what arrived on standard input is not a clipboard to keep\n");
        return unreadableInput;
    }
    if (!displayUp) {
        std::fprintf(stderr, "ondira-clipboard-keeper: no X display\n");
        return noDisplay;
    }
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);

    std::vector<Held> held(selections->size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].selection = std::move((*selections)[i]);
        held[i].atom = held[i].selection.name == "CLIPBOARD" ? GDK_SELECTION_CLIPBOARD : GDK_SELECTION_PRIMARY;
    }
    // Whether the selection is still Ondira's (or nobody's, once it has gone)
    // and taking it happen as one step: a copy the user makes in between must
    // not be written over.
    gdk_x11_display_grab(display);
    for (Held& h : held) {
        const Window owner = XGetSelectionOwner(xdisplay, gdk_x11_atom_to_xatom_for_display(display, h.atom));
        if (owner == h.selection.owner || owner == None) h.held = take(h);
    }
    gdk_x11_display_ungrab(display);
    gdk_display_flush(display);

    const Held* clipboard = nullptr;
    bool any = false;
    for (const Held& h : held) {
        any = any || h.held;
        if (h.held && h.atom == GDK_SELECTION_CLIPBOARD) clipboard = &h;
    }
    if (!any) {
        answer(keeper::kNothingToKeep);
        return kept;
    }
    answer(keeper::kKept);
    gHeld = &held;
    if (clipboard) handToClipboardManager(display, *clipboard);
    endOnceNothingHeld();
    if (!gDone) gtk_main();
    return kept;
}
