#pragma once
// Whether this process owns a selection, asked of the X server.
//
// gdk_selection_owner_get_for_display is not the answer: it returns any
// GdkWindow GDK knows for the owner, and GDK makes foreign ones for other
// clients' windows (the owner named by an owner-change notice, the requestor
// of a paste). Only a window this process created is ours. Header-only, so
// the clipboard keeper (GTK alone) asks it the same way Ondira does.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace platform::clipboard {

// Our window that owns `selection` on `display` right now; null when another
// client owns it or nobody does.
inline GdkWindow* ownWindowOwning(GdkDisplay* display, GdkAtom selection) {
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    const Window owner = XGetSelectionOwner(gdk_x11_display_get_xdisplay(display),
                                            gdk_x11_atom_to_xatom_for_display(display, selection));
    if (owner == None) return nullptr;
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, owner);
    if (!window) return nullptr;
    const GdkWindowType type = gdk_window_get_window_type(window);
    return type == GDK_WINDOW_FOREIGN || type == GDK_WINDOW_ROOT ? nullptr : window;
}

}  // namespace platform::clipboard
