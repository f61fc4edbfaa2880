#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

struct _XDisplay;

namespace input {

// Asks an X11 window's program whether it is done with what it was sent (_NET_WM_PING, which a
// window lists in WM_PROTOCOLS; Qt and GTK answer it). The program answers from its event loop,
// after the events that came before the ping; it may answer as it reads them, before it handles
// them, so it is asked twice, the second time once it answered: a window that answered both has
// handled the keys sent to it before, and one that does not answer is busy. The answer goes to
// the root window for SubstructureRedirect and SubstructureNotify (GTK) or StructureNotify
// (Qt 6): every client that selected one of them gets it, a window manager or not.
class WindowPing {
public:
    // Pings the window on a connection of its own ($DISPLAY). Null where there is no display, the
    // window is gone, or it does not list the protocol (xterm): then nothing can be told this way.
    static std::unique_ptr<WindowPing> send(unsigned long window);
    ~WindowPing();
    WindowPing(const WindowPing&) = delete;
    WindowPing& operator=(const WindowPing&) = delete;

    // Whether the program answered both by now (reads what has arrived, without waiting).
    bool answered();
    // Waits for the answer up to `limit`, or until stop is requested: whether it came.
    bool await(std::chrono::milliseconds limit, const std::stop_token& stop = {});

private:
    WindowPing(_XDisplay* display, unsigned long window, unsigned long root, unsigned long protocol);
    void ping();
    _XDisplay* display_;
    unsigned long window_;
    unsigned long root_;
    unsigned long protocol_;
    long tag_ = 0;  // the last ping's
    int answers_ = 0;
    bool answered_ = false;
};

}  // namespace input
