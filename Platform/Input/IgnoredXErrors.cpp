#include "Platform/Input/IgnoredXErrors.hpp"

#include <X11/Xlib.h>

namespace input {
namespace {

int ignoreError(Display*, XErrorEvent*) { return 0; }

}  // namespace

IgnoredXErrors::IgnoredXErrors(Display* display) : display_(display) {
    XSync(display_, False);
    previous_ = reinterpret_cast<void (*)()>(XSetErrorHandler(ignoreError));
}

IgnoredXErrors::~IgnoredXErrors() {
    XSync(display_, False);
    XSetErrorHandler(reinterpret_cast<XErrorHandler>(previous_));
}

}  // namespace input
