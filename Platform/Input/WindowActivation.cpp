#include "Platform/Input/WindowActivation.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <thread>

namespace input {
namespace {

// The window can vanish at any point; Xlib's default handler would end the process for the error.
int ignoreError(Display*, XErrorEvent*) { return 0; }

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

// Whether the keyboard focus is `window` or inside it.
bool focusIn(Display* display, Window window) {
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display, &focus, &revertTo);
    for (Window at = focus; at != None && at != PointerRoot;) {
        if (at == window) return true;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, at, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (at == root) return false;
        at = parent;
    }
    return false;
}

}  // namespace

unsigned long WindowActivation::active(Display* display) {
    return firstValue(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
}

long WindowActivation::processOf(Display* display, unsigned long window) {
    const auto previousHandler = XSetErrorHandler(ignoreError);
    const unsigned long pid = firstValue(display, window, "_NET_WM_PID", XA_CARDINAL);
    XSync(display, False);
    XSetErrorHandler(previousHandler);
    return static_cast<long>(pid);
}

bool WindowActivation::activate(unsigned long window, std::chrono::milliseconds limit, std::stop_token stop,
                                const std::string& displayName) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display || window == 0) return false;
    XSync(display.get(), False);
    const auto previousHandler = XSetErrorHandler(ignoreError);
    struct RestoreHandler {
        decltype(previousHandler) handler;
        Display* display;
        ~RestoreHandler() {
            XSync(display, False);
            XSetErrorHandler(handler);
        }
    } restore{previousHandler, display.get()};
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window, &attributes) || attributes.map_state != IsViewable) return false;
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
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace input
