#pragma once

// The clipboard's text as another X11 program reads it: a client of its own, waiting at most 5 s
// for the owner ("<no answer>"), "<refused>" when the owner refused. The owner's thread must serve
// it meanwhile where the owner is the caller's own process.

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace murmly::testing {

inline std::string readClipboardAsAnotherProgram() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return "<no display>";
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "MURMLY_TEST_READ", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), utf8, property, window, CurrentTime);
    XFlush(display);
    std::string text = "<no answer>";
    for (int tries = 0; tries < 500; ++tries) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            text = "<refused>";
            if (event.xselection.property != None &&
                XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success && data) {
                text.assign(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return text;
}

}  // namespace murmly::testing
