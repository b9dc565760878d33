#pragma once
// What an owner of a selection sends back to a client that asked for it:
// the property its answer goes in, the list of its targets, and the notice
// that the answer is there (or, with None, that it was refused).
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace selectionAnswers {

// Where the answer goes: the property the request names, or the target's
// own name where an old client named none.
inline Atom propertyFor(const XSelectionRequestEvent& request) {
    return request.property != None ? request.property : request.target;
}

// Tells the requestor its answer is in `property`; None refuses the request.
inline void notify(Display* display, const XSelectionRequestEvent& request, Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = property;
    reply.xselection.time = request.time;
    XSendEvent(display, request.requestor, False, NoEventMask, &reply);
    XFlush(display);
}

// Answers TARGETS: TARGETS itself and `forms`.
inline void answerTargets(Display* display, const XSelectionRequestEvent& request, const std::vector<Atom>& forms) {
    std::vector<long> atoms{static_cast<long>(XInternAtom(display, "TARGETS", False))};
    for (const Atom form : forms) atoms.push_back(static_cast<long>(form));
    const Atom property = propertyFor(request);
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    notify(display, request, property);
}

}  // namespace selectionAnswers
