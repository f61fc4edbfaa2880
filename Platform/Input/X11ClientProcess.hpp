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
    // The process of the Wayland compositor's own X connection, through which native windows read
    // the X11 clipboard under XWayland: the client that owns the manager selection of the default
    // screen (WM_S0), taken only where its process is the one serving the Wayland display's socket,
    // or a child of that one where that one has no X connection (KWin runs under a wrapper that
    // made the socket). 0 where that is not so (another program took the selection) or not known
    // (no Wayland display, as for `of`).
    static long compositor(_XDisplay* display);
};

}  // namespace input
