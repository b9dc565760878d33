#pragma once
// One property of an X window, read under an error trap: the window may
// vanish between the question and the answer. And the questions asked on the
// way to the window that carries it: where the focus is, and the windows
// above it.
#include "Platform/X11/X11ErrorTrap.h"

#include <X11/Xlib.h>

#include <functional>
#include <optional>
#include <vector>

namespace platform {

struct WindowProperty {
    Atom type = None;
    int format = 0;
    std::vector<unsigned char> bytes;   // format 8
    std::vector<unsigned long> items;  // format 32, as Xlib hands them back
};

// None when the window has no such property of `type`, or the request failed.
std::optional<WindowProperty> readWindowProperty(Display* display, X11ErrorTrap& trap, Window window, Atom property,
                                                 Atom type);

// The window with the keyboard focus; none when no window has it.
std::optional<Window> inputFocus(Display* display);

// The parent of `window` (the root's is None); none when the request failed.
std::optional<Window> parentWindow(Display* display, Window window);

// The nearest of `window` and the windows above it, below the root, for
// which `matches` holds: the focus may sit on a child of the application's
// top-level window, which carries what is asked for. None when no window on
// the way does, or the tree could not be read further.
std::optional<Window> nearestUpward(Display* display, Window window, const std::function<bool(Window)>& matches);

}  // namespace platform
