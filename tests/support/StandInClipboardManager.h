#pragma once
// A clipboard manager as the desktop's convention has it, on a connection of
// its own, and with the timing of the ones desktops run (xfsettingsd's, seen
// on a display): it owns the CLIPBOARD_MANAGER selection; asked to convert
// that to SAVE_TARGETS, it converts MULTIPLE on the CLIPBOARD for the targets
// named in the request (or, when none are, those the owner offers), takes
// the CLIPBOARD as soon as that answer arrives, and only then reads the
// forms, a large one in pieces (INCR) as its owner sends them. Once it has
// them all it answers that it saved them (or, with none, that it refused)
// and serves them until someone else takes the CLIPBOARD.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/SelectionAnswers.h"

class StandInClipboardManager {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Forms = std::map<std::string, Bytes>;

    StandInClipboardManager() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        manager_ = atom("CLIPBOARD_MANAGER");
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        multiple_ = atom("MULTIPLE");
        incr_ = atom("INCR");
        XSetSelectionOwner(display_, manager_, window_, serverTime());
        owns_ = XGetSelectionOwner(display_, manager_) == window_;
        XSync(display_, False);
        thread_ = std::thread([this] { run(); });
    }
    ~StandInClipboardManager() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    bool ready() const { return display_ && owns_; }
    // The window it owns the CLIPBOARD with once it saved it.
    Window window() const { return window_; }
    // What it saved, once its answer to the request to save is on its way
    // to the requestor (the X server has it).
    std::optional<Forms> saved() {
        std::lock_guard<std::mutex> guard(lock_);
        return saved_;
    }

private:
    struct Property {
        Atom type = None;
        Bytes bytes;  // items of format 32 as 4 bytes each
    };

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    std::string nameOf(Atom a) {
        char* name = XGetAtomName(display_, a);
        const std::string out = name ? name : "";
        if (name) XFree(name);
        return out;
    }

    static std::vector<Atom> atomsIn(const Bytes& bytes) {
        std::vector<Atom> atoms;
        for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            std::uint32_t item = 0;
            std::copy(bytes.begin() + i, bytes.begin() + i + 4, reinterpret_cast<std::uint8_t*>(&item));
            atoms.push_back(item);
        }
        return atoms;
    }

    Time serverTime() {
        XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        XWindowEvent(display_, window_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    // The next event `wanted` picks, or none once `seconds` passed (or the
    // test ends); the events it passes over wait in `later_`.
    std::optional<XEvent> await(const std::function<bool(const XEvent&)>& wanted, double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (wanted(event)) return event;
                later_.push_back(event);
                continue;
            }
            pollfd ready{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&ready, 1, 20);
        }
        return std::nullopt;
    }

    std::optional<XEvent> awaitProperty(Window window, Atom property, int state) {
        return await(
            [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property &&
                       e.xproperty.state == state;
            },
            10);
    }

    // A property of `window`, read whole; none when it is not there.
    std::optional<Property> propertyOf(Window window, Atom property, bool remove) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const int status = XGetWindowProperty(display_, window, property, 0, 1 << 24, remove ? True : False, AnyPropertyType,
                                              &type, &format, &count, &after, &data);
        std::optional<Property> out;
        if (status == Success && type != None) {
            out = Property{type, {}};
            if (format == 8) out->bytes.assign(data, data + count);
            for (unsigned long i = 0; format == 16 && i < count; ++i) {
                const auto item = static_cast<std::uint16_t>(reinterpret_cast<short*>(data)[i]);
                out->bytes.insert(out->bytes.end(), reinterpret_cast<const std::uint8_t*>(&item),
                                  reinterpret_cast<const std::uint8_t*>(&item) + 2);
            }
            for (unsigned long i = 0; format == 32 && i < count; ++i) {
                const auto item = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                out->bytes.insert(out->bytes.end(), reinterpret_cast<const std::uint8_t*>(&item),
                                  reinterpret_cast<const std::uint8_t*>(&item) + 4);
            }
        }
        if (data) XFree(data);
        return out;
    }

    // Converts the CLIPBOARD to `target` into `property` of our window; the
    // owner's answer, none when it did not come.
    std::optional<XSelectionEvent> convert(Atom target, Atom property, Time time) {
        XConvertSelection(display_, clipboard_, target, property, window_, time);
        XFlush(display_);
        auto event = await(
            [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.selection == clipboard_ && e.xselection.target == target;
            },
            10);
        if (!event) return std::nullopt;
        return event->xselection;
    }

    // One form the owner left in `property` of our window: whole, or in
    // pieces (INCR) that each come once we deleted the one before, until an
    // empty one.
    std::optional<Bytes> receive(Atom property) {
        auto first = propertyOf(window_, property, true);
        XFlush(display_);
        if (!first || first->type != incr_) return first ? std::optional<Bytes>(first->bytes) : std::nullopt;
        Bytes all;
        for (;;) {
            if (!awaitProperty(window_, property, PropertyNewValue)) return std::nullopt;
            auto piece = propertyOf(window_, property, true);
            XFlush(display_);
            if (!piece) return std::nullopt;
            if (piece->bytes.empty()) return all;
            all.insert(all.end(), piece->bytes.begin(), piece->bytes.end());
        }
    }

    // The targets the request names in its property, else those the
    // CLIPBOARD's owner offers; none of the ones about the selection itself.
    std::vector<Atom> targetsToSave(const XSelectionRequestEvent& request) {
        std::vector<Atom> named;
        if (request.property != None)
            if (auto listed = propertyOf(request.requestor, request.property, false)) named = atomsIn(listed->bytes);
        if (named.empty())
            if (auto offered = convert(targets_, targets_, request.time); offered && offered->property != None)
                if (auto listed = propertyOf(window_, targets_, true)) named = atomsIn(listed->bytes);
        const Atom notForms[] = {targets_, multiple_, atom("TIMESTAMP"), atom("SAVE_TARGETS")};
        std::erase_if(named, [&](Atom a) {
            return a == None || std::find(std::begin(notForms), std::end(notForms), a) != std::end(notForms);
        });
        return named;
    }

    void answer(const XSelectionRequestEvent& request, Atom property) {
        selectionAnswers::notify(display_, request, property);
    }

    void save(const XSelectionRequestEvent& request) {
        Forms forms;
        const std::vector<Atom> targets = targetsToSave(request);
        // Each form in a property named as its target.
        std::vector<long> pairs;
        for (const Atom target : targets) pairs.insert(pairs.end(), {static_cast<long>(target), static_cast<long>(target)});
        XChangeProperty(display_, window_, multiple_, atom("ATOM_PAIR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
        const auto converted = pairs.empty() ? std::nullopt : convert(multiple_, multiple_, request.time);
        if (converted && converted->property != None) {
            // The CLIPBOARD is the manager's from here on, while the owner
            // still has the large forms to send.
            XSetSelectionOwner(display_, clipboard_, window_, request.time);
            XFlush(display_);
            // The owner names None for a pair it could not convert.
            const auto answered = propertyOf(window_, multiple_, true);
            const std::vector<Atom> filled = answered ? atomsIn(answered->bytes) : std::vector<Atom>{};
            for (std::size_t i = 0; i + 1 < filled.size(); i += 2) {
                if (filled[i + 1] == None) continue;
                if (auto bytes = receive(filled[i + 1])) forms[nameOf(filled[i])] = *bytes;
            }
        }
        const Atom property = selectionAnswers::propertyFor(request);
        XChangeProperty(display_, request.requestor, property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
        answer(request, forms.empty() ? None : property);
        XSync(display_, False);
        if (forms.empty()) return;
        std::lock_guard<std::mutex> guard(lock_);
        saved_ = forms;
    }

    // A form larger than one request carries goes in pieces (INCR), each
    // once the requestor deleted the one before, an empty one last.
    void sendInPieces(const XSelectionRequestEvent& request, Atom property, const Bytes& bytes, std::size_t piece) {
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(bytes.size());
        XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        answer(request, property);
        for (std::size_t sent = 0;;) {
            if (!awaitProperty(request.requestor, property, PropertyDelete)) break;
            const std::size_t n = std::min(piece, bytes.size() - sent);
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace, bytes.data() + sent,
                            static_cast<int>(n));
            XFlush(display_);
            if (n == 0) break;
            sent += n;
        }
        XSelectInput(display_, request.requestor, NoEventMask);
        XFlush(display_);
    }

    void serve(const XSelectionRequestEvent& request) {
        Forms forms;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (saved_) forms = *saved_;
        }
        const Atom property = selectionAnswers::propertyFor(request);
        if (request.target == targets_) {
            std::vector<Atom> atoms;
            for (const auto& form : forms) atoms.push_back(atom(form.first.c_str()));
            selectionAnswers::answerTargets(display_, request, atoms);
            return;
        }
        const auto form = forms.find(nameOf(request.target));
        // As GTK does: pieces no larger than 256 KB, and never larger than a request.
        const long maxRequest =
            XExtendedMaxRequestSize(display_) ? XExtendedMaxRequestSize(display_) : XMaxRequestSize(display_);
        const std::size_t piece = std::min<std::size_t>(262144, static_cast<std::size_t>(maxRequest) * 4 - 100);
        if (form == forms.end()) {
            answer(request, None);
        } else if (form->second.size() > piece) {
            sendInPieces(request, property, form->second, piece);
        } else {
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace, form->second.data(),
                            static_cast<int>(form->second.size()));
            answer(request, property);
        }
    }

    void handle(const XEvent& event) {
        if (event.type != SelectionRequest) return;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager_ && request.target == atom("SAVE_TARGETS")) save(request);
        else if (request.selection == clipboard_) serve(request);
        else answer(request, None);
    }

    void run() {
        while (!stop_) {
            if (!later_.empty()) {
                const XEvent event = later_.front();
                later_.pop_front();
                handle(event);
                continue;
            }
            if (auto event = await([](const XEvent&) { return true; }, 0.1)) handle(*event);
        }
    }

    Display* display_ = nullptr;
    Window window_ = None;
    Atom manager_ = None, clipboard_ = None, targets_ = None, multiple_ = None, incr_ = None;
    bool owns_ = false;
    std::deque<XEvent> later_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::optional<Forms> saved_;
    std::thread thread_;
};
