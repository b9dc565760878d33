#pragma once
// Which process owns a selection, as the X server knows it from the owner's
// connection: the owner's window alone does not tell whose it is.
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <sys/types.h>

// The process behind the owner of `selection`; -1 when nobody owns it or the
// server cannot say (a remote client, no X-Resource 1.2).
inline pid_t selectionOwnerProcess(Display* display, const char* selection) {
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, selection, False));
    if (owner == None) return -1;
    XResClientIdSpec spec{owner, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &ids) != Success) return -1;
    pid_t pid = -1;
    for (long i = 0; i < count; ++i)
        if (XResGetClientIdType(&ids[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&ids[i]);
    XResClientIdsDestroy(count, ids);
    return pid;
}
