#include "HeldKeys.hpp"

#include <X11/Xlib.h>

namespace murmly::testing {

HeldKeys::HeldKeys(std::initializer_list<std::pair<unsigned long, unsigned>> combinations)
    : display_(XOpenDisplay(nullptr)) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    for (const auto& [symbol, modifiers] : combinations) {
        XGrabKey(display, XKeysymToKeycode(display, symbol), modifiers, DefaultRootWindow(display), False, GrabModeAsync,
                 GrabModeAsync);
    }
    XSync(display, False);
}

HeldKeys::~HeldKeys() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

}  // namespace murmly::testing
