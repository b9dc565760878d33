// The process of the application with the keyboard focus, which alone is
// asked whether its field is a password field: named by the nearest window
// at or above the focus that carries _NET_WM_PID (a toolkit's focus often
// sits on an inner window), and only when the X server's own record of who
// made the focused window says the same.
#include "Platform/FrontmostApp.h"

// GoogleTest before Xlib: Xlib's None macro would break GoogleTest's own None type.
#include <gtest/gtest.h>

#include "support/RequireService.h"

#include <unistd.h>

#include <optional>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

TEST(FocusedWindowProcess, IsNamedByTheNearestWindowAboveTheFocusWhenTheServerAgrees) {
    Display* display = XOpenDisplay(nullptr);
    ONDIRA_REQUIRE_SERVICE(display != nullptr, "no X display (run inside the test session)");
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const long self = static_cast<long>(getpid());

    struct Row {
        const char* name;
        std::optional<long> topLevelPid;  // _NET_WM_PID on the top-level window
        bool focusOnChild;                // else on the top-level window itself
        std::optional<int> expected;
    } rows[] = {
        {"the top-level window names this process, the focus on it", self, false, static_cast<int>(self)},
        {"the top-level window names this process, the focus on an inner window", self, true, static_cast<int>(self)},
        {"no window on the way names a process", std::nullopt, true, std::nullopt},
        {"the window names a process that did not make it", self + 100000, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Window top = XCreateSimpleWindow(display, root, 0, 0, 40, 40, 0, 0, 0);
        const Window child = XCreateSimpleWindow(display, top, 5, 5, 10, 10, 0, 0, 0);
        if (row.topLevelPid) {
            const unsigned long value = static_cast<unsigned long>(*row.topLevelPid);
            XChangeProperty(display, top, pidAtom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(display, top);
        XMapWindow(display, child);
        XSync(display, False);
        XSetInputFocus(display, row.focusOnChild ? child : top, RevertToParent, CurrentTime);
        XSync(display, False);

        EXPECT_EQ(platform::focusedWindowProcess(), row.expected);

        XDestroyWindow(display, top);
        XSync(display, False);
    }
    XCloseDisplay(display);
}
