#pragma once
// A clipboard manager as the desktop's convention has it, on a connection of
// its own: it owns the CLIPBOARD_MANAGER selection; asked to convert that to
// SAVE_TARGETS, it fetches every form the CLIPBOARD's owner offers, answers
// that it saved them, takes the CLIPBOARD and serves the forms itself until
// someone else takes it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class StandInClipboardManager {
public:
    using Forms = std::map<std::string, std::vector<std::uint8_t>>;

    StandInClipboardManager() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_, window_, PropertyChangeMask);
        manager_ = atom("CLIPBOARD_MANAGER");
        clipboard_ = atom("CLIPBOARD");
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
    // What it saved, once it answered a request to save.
    std::optional<Forms> saved() {
        std::lock_guard<std::mutex> guard(lock_);
        return saved_;
    }

private:
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    Time serverTime() {
        XChangeProperty(display_, window_, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XEvent event;
        XWindowEvent(display_, window_, PropertyChangeMask, &event);
        return event.xproperty.time;
    }

    // The next event, or none once `seconds` passed (or the test ends).
    std::optional<XEvent> next(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                return event;
            }
            pollfd ready{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&ready, 1, 20);
        }
        return std::nullopt;
    }

    // One form of the CLIPBOARD, converted into our own property; requests
    // that come in meanwhile wait in `later`.
    std::optional<std::vector<std::uint8_t>> fetch(Atom target, Time time, std::vector<XEvent>& later) {
        const Atom property = atom("ONDIRA_STAND_IN");
        XConvertSelection(display_, clipboard_, target, property, window_, time);
        for (;;) {
            auto event = next(5);
            if (!event) return std::nullopt;
            if (event->type != SelectionNotify) {
                later.push_back(*event);
                continue;
            }
            if (event->xselection.property == None) return std::nullopt;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(display_, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                               &after, &data);
            std::vector<std::uint8_t> bytes;
            if (data && format == 8) bytes.assign(data, data + count);
            if (data && format == 32)
                for (unsigned long i = 0; i < count; ++i) {
                    const auto item = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                    bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&item),
                                 reinterpret_cast<const std::uint8_t*>(&item) + 4);
                }
            if (data) XFree(data);
            return bytes;
        }
    }

    void answer(const XSelectionRequestEvent& request, Atom property) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = property;
        reply.xselection.time = request.time;
        XSendEvent(display_, request.requestor, False, 0, &reply);
        XFlush(display_);
    }

    void save(const XSelectionRequestEvent& request, std::vector<XEvent>& later) {
        Forms forms;
        const auto targets = fetch(atom("TARGETS"), request.time, later);
        if (targets) {
            for (std::size_t i = 0; i + 4 <= targets->size(); i += 4) {
                std::uint32_t item = 0;
                std::copy(targets->begin() + i, targets->begin() + i + 4, reinterpret_cast<std::uint8_t*>(&item));
                char* name = XGetAtomName(display_, item);
                const std::string target = name ? name : "";
                if (name) XFree(name);
                if (target == "TARGETS" || target == "MULTIPLE" || target == "TIMESTAMP" || target == "SAVE_TARGETS")
                    continue;
                if (auto bytes = fetch(item, request.time, later)) forms[target] = *bytes;
            }
        }
        const Atom property = request.property != None ? request.property : request.target;
        XChangeProperty(display_, request.requestor, property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
        answer(request, forms.empty() ? None : property);
        if (forms.empty()) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            saved_ = forms;
        }
        XSetSelectionOwner(display_, clipboard_, window_, request.time);
        XFlush(display_);
    }

    void serve(const XSelectionRequestEvent& request) {
        Forms forms;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (saved_) forms = *saved_;
        }
        Atom property = request.property != None ? request.property : request.target;
        if (request.target == atom("TARGETS")) {
            std::vector<long> atoms{static_cast<long>(atom("TARGETS"))};
            for (const auto& [name, bytes] : forms) atoms.push_back(static_cast<long>(atom(name.c_str())));
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else if (char* name = XGetAtomName(display_, request.target); name && forms.count(name)) {
            const auto& bytes = forms[name];
            XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace, bytes.data(),
                            static_cast<int>(bytes.size()));
            XFree(name);
        } else {
            if (name) XFree(name);
            property = None;
        }
        answer(request, property);
    }

    void handle(const XEvent& event, std::vector<XEvent>& later) {
        if (event.type != SelectionRequest) return;
        const XSelectionRequestEvent& request = event.xselectionrequest;
        if (request.selection == manager_ && request.target == atom("SAVE_TARGETS")) save(request, later);
        else if (request.selection == clipboard_) serve(request);
        else answer(request, None);
    }

    void run() {
        std::vector<XEvent> later;
        while (!stop_) {
            if (!later.empty()) {
                const XEvent event = later.front();
                later.erase(later.begin());
                handle(event, later);
                continue;
            }
            if (auto event = next(0.1)) handle(*event, later);
        }
    }

    Display* display_ = nullptr;
    Window window_ = None;
    Atom manager_ = None, clipboard_ = None;
    bool owns_ = false;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::optional<Forms> saved_;
    std::thread thread_;
};
