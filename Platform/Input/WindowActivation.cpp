#include "Platform/Input/WindowActivation.hpp"

#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/IgnoredXErrors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <thread>

namespace input {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The first 32-bit value of a window's property, or 0.
unsigned long firstValue(Display* display, Window window, const char* name, Atom type) {
    const Atom property = XInternAtom(display, name, False);
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actualType, &format, &count, &after, &data) ==
            Success &&
        data && actualType == type && format == 32 && count == 1) {
        value = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data) XFree(data);
    return value;
}

// Whether the keyboard focus is in `window`, an application's window (one with a class).
bool focusIn(Display* display, Window window) {
    const auto focused = FocusedWindow::on(display);
    return focused && focused->id == window;
}

}  // namespace

unsigned long WindowActivation::active(Display* display) {
    return firstValue(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
}

long WindowActivation::processOf(Display* display, unsigned long window) {
    const IgnoredXErrors ignored(display);  // the window may be gone
    return static_cast<long>(firstValue(display, window, "_NET_WM_PID", XA_CARDINAL));
}

bool WindowActivation::activate(unsigned long window, std::chrono::milliseconds limit, std::stop_token stop,
                                const std::string& displayName) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display || window == 0) return false;
    XWindowAttributes attributes{};
    {
        const IgnoredXErrors ignored(display.get());  // the window may be gone
        if (!XGetWindowAttributes(display.get(), window, &attributes)) return false;
    }
    if (attributes.map_state != IsViewable) return false;
    if (focusIn(display.get(), window)) return true;
    // As a pager asks (source 2): a window manager's focus-stealing rules hold back requests
    // from applications, not from the user's own tools.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display.get(), DefaultRootWindow(display.get()), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display.get(), False);
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < giveUp) {
        if (focusIn(display.get(), window)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace input
