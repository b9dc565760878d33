#pragma once
// Whether the application with the keyboard focus has caught up with what
// was sent to it before (while it was stopped, say): it answered a ping on
// the X display, which it reads after every key event sent before, and then
// a reading of its focused field on the accessibility bus, which it answers
// after every call made to it there before. Only then does what its field
// shows say what those keys and calls did.
#include <memory>

#include "Platform/AtSpi/FocusedElement.h"
#include "Platform/X11/XTestKeyboard.h"

inline bool focusedApplicationCaughtUp(double seconds = 10.0) {
    if (platform::XTestKeyboard().focusedApplicationAnswers(seconds) != true) return false;
    return std::make_shared<platform::AtSpiFocus>()->value().has_value();
}
