#include "Platform/Input/AccessibilityTrust.hpp"

#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <string_view>

namespace input {
namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

}  // namespace

AccessibilityTrust::Result AccessibilityTrust::check() {
    const auto display = environment("DISPLAY");
    const bool wayland = portal::DesktopPortal::isWaylandSession();
    // The desktop's remote-control portal reaches native Wayland windows; it asks the user's
    // consent itself, at the first paste, except Plasma 5's, which asks nothing.
    if (wayland && PortalKeyboard::isOffered(portal::DesktopPortal())) return {true, {}, !portal::DesktopPortal::isPlasma5()};
    if (display.empty()) {
        if (wayland) {
            return {false, "This is a Wayland session without an X11 display: Murmly can paste only through X11 (XWayland)."};
        }
        return {false, "No X11 display is set (DISPLAY is empty)."};
    }
    Display* connection = XOpenDisplay(nullptr);
    if (!connection) return {false, "Cannot open the X11 display " + std::string(display) + "."};
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    const bool xtest = XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor);
    XCloseDisplay(connection);
    if (!xtest) return {false, "The X11 display " + std::string(display) + " has no XTEST extension."};
    if (wayland) {
        return {false, "This is a Wayland session: synthesised keys reach only X11 (XWayland) applications."};
    }
    return {true, {}};
}

}  // namespace input
