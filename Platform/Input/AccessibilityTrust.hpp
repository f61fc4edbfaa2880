#pragma once

#include <string>

namespace input {

// Whether this process may drive other applications with synthesised key events. On X11 that
// needs a reachable display with the XTEST extension. A Wayland session is trusted where the
// desktop offers the RemoteDesktop portal with a keyboard (which asks the user's consent at the
// first use, except on Plasma 5); without it, synthesised keys reach X11 (XWayland) applications
// only, if any.
class AccessibilityTrust {
public:
    struct Result {
        bool trusted = false;
        std::string reason;  // why not, when not trusted; empty otherwise
        // Trusted only once the user consents, which the desktop asks at the first paste (its
        // remote-control portal): nothing is granted yet.
        bool consentAtFirstUse = false;
    };

    // Reads DISPLAY, WAYLAND_DISPLAY and XDG_SESSION_TYPE and asks the X server, and under Wayland
    // the desktop portal. Never prompts.
    static Result check();
};

}  // namespace input
