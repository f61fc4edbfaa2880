#pragma once

#include <chrono>
#include <stop_token>
#include <string>

struct _XDisplay;

namespace input {

// The desktop's active window as the window manager publishes it (_NET_ACTIVE_WINDOW on the
// root window), and asking the window manager to make another window active, as a task bar does.
class WindowActivation {
public:
    // The window the root's _NET_ACTIVE_WINDOW names on `display`, or 0 (none, or no window manager
    // that publishes it).
    static unsigned long active(_XDisplay* display);
    // The process a window says it belongs to (its _NET_WM_PID), or 0 when it does not say.
    static long processOf(_XDisplay* display, unsigned long window);

    // Asks the window manager to activate `window` and waits, for up to `limit`, until the keyboard
    // focus sits in it (the window itself or a window inside it). False when it did not get there:
    // the window is gone or not mapped, no window manager answers, or stop was requested. Opens
    // the named X display ($DISPLAY when empty); false when there is none.
    static bool activate(unsigned long window, std::chrono::milliseconds limit, std::stop_token stop = {},
                         const std::string& displayName = {});
};

}  // namespace input
