#pragma once

struct _XDisplay;

namespace input {

// The process of an X client, as the X server knows it (the X-Resource extension, 1.2): the server
// takes a local client's process from its socket, so no program can claim another's. A program
// may talk to the server on more than one connection (its clipboard on a connection of its own);
// each is a client of its own, yet one process.
struct X11ClientProcess {
    // The process of the client that made `resource` (a window, or any id of that client's range),
    // while that client is connected; 0 when not known: a server without the extension, a client
    // gone or connected from another machine. One round trip.
    static long of(_XDisplay* display, unsigned long resource);
    // The process of the display's window manager: the client that owns the manager selection of
    // the default screen (WM_S0). Under XWayland that is the Wayland compositor (GNOME Shell, KWin,
    // Sway), whose connections also carry the clipboard between X11 and native windows. 0 when not
    // known (no window manager, or as for `of`). Two round trips.
    static long windowManager(_XDisplay* display);
};

}  // namespace input
