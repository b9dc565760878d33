#pragma once
// A real xterm, named active and given the keyboard focus as a window
// manager would, running a shell that writes what it reads to a file: the
// first bytes (as many as `expected` has), or everything as it comes. It
// exposes no accessible text, and its paste key is Shift+Insert, which pastes
// the PRIMARY selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileIO.h"
#include "Platform/Queues.h"
#include "Platform/X11/X11ErrorTrap.h"
#include "support/SessionLock.h"
#include "support/TempDir.h"

struct XTerm {
    SessionLock activeWindow{"active-window"};
    TempDir dir{"ondira-xterm-"};
    std::filesystem::path received = dir / "received.txt";
    std::filesystem::path windowFile = dir / "window";
    GPid pid = 0;
    Display* display = XOpenDisplay(nullptr);
    Window textArea = None;
    Window topLevel = None;  // what the focus query names
    // The shell writes the first bytes it reads, as many as `expected` has.
    explicit XTerm(const std::string& expected) : XTerm(std::optional<std::size_t>(expected.size())) {}
    // The shell writes everything it reads, as it comes.
    XTerm() : XTerm(std::optional<std::size_t>()) {}
    ~XTerm() {
        if (display) {
            XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
            XCloseDisplay(display);
        }
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
        }
    }
    XTerm(const XTerm&) = delete;
    XTerm& operator=(const XTerm&) = delete;

    bool ready() const { return textArea != None; }
    // What the shell wrote once it read all it waits for.
    std::string shellReceived(double seconds) const {
        platform::MainQueue::pump(seconds, [&] { return std::filesystem::exists(received); });
        return text().value_or("(nothing)");
    }
    // What the shell has read so far.
    std::optional<std::string> text() const {
        auto bytes = platform::readFile(received);
        if (!bytes) return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

private:
    explicit XTerm(std::optional<std::size_t> bytes) {
        const std::string script =
            "printf %s \"$WINDOWID\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"; stty -icanon; " +
            std::string(bytes ? "head -c \"$3\" > \"$2.tmp\" && mv \"$2.tmp\" \"$2\"" : "exec cat > \"$2\"");
        std::vector<std::string> args = {"xterm",
                                         "-u8",
                                         "-e",
                                         "sh",
                                         "-c",
                                         script,
                                         "sh",
                                         windowFile.string(),
                                         received.string(),
                                         std::to_string(bytes.value_or(0))};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
                      nullptr, &pid, nullptr);
        platform::MainQueue::pump(15.0, [&] { return std::filesystem::exists(windowFile); });
        auto id = platform::readFile(windowFile);
        const Window window = id ? std::strtoul(std::string(id->begin(), id->end()).c_str(), nullptr, 10) : None;
        if (!display || window == None) return;
        platform::MainQueue::pump(5.0, [&] {
            XWindowAttributes attributes{};
            platform::X11ErrorTrap trap(display);
            const bool viewable = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
            return trap.finish() == 0 && viewable;
        });
        const Window top = makeActive(display, window);
        if (top == None) return;
        platform::MainQueue::pump(0.3);
        textArea = window;
        topLevel = top;
    }

public:
    // Names the top-level window of `window` (the child of the root, which
    // carries WM_CLASS) active and gives `window` the keyboard focus, as a
    // window manager would. The top-level window; None when the window tree
    // could not be read. The caller holds the "active-window" lock (an XTerm
    // does).
    static Window makeActive(Display* display, Window window) {
        const Window root = DefaultRootWindow(display);
        Window top = window;
        for (;;) {
            Window treeRoot = None, parent = None;
            Window* children = nullptr;
            unsigned int count = 0;
            if (!XQueryTree(display, top, &treeRoot, &parent, &children, &count)) return None;
            if (children) XFree(children);
            if (parent == root || parent == None) break;
            top = parent;
        }
        XChangeProperty(display, root, XInternAtom(display, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&top), 1);
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XSync(display, False);
        return top;
    }
    // Gives this xterm the focus back, as a window manager would.
    void activate() const { makeActive(display, textArea); }
};
