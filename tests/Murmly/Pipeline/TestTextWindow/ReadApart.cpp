#include "ReadApart.hpp"

#include "tests/support/X11ClipboardText.hpp"

#include <X11/Xlib.h>

std::string readClipboardApart() {
    return murmly::testing::readClipboardAsAnotherProgram();
}

void ownWindowManagerSelectionApart() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "WM_S0", False), owner, CurrentTime);
    XSync(display, False);
}
