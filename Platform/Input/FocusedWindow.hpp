#pragma once

#include <optional>
#include <string>

struct _XDisplay;

namespace input {

// The X11 window that has the keyboard focus, as far as key events synthesised through XTEST can
// reach it. The focus may sit on a child of the application's window, so the search goes up to
// the first window that names its program (WM_CLASS).
struct FocusedWindow {
    unsigned long id = 0;
    // The two halves of WM_CLASS: the program's instance name and its class name.
    std::string instanceName;
    std::string className;
    // The process the window says it belongs to (_NET_WM_PID), or 0 when it does not say.
    long processId = 0;
    // Where the window lies on the root window: its top-left corner and size (0 wide when the X
    // server could not tell).
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    // Opens the named X display ($DISPLAY when empty). No value when nothing can receive our keys:
    // no focus, focus following the pointer over the root window, or a window without a class (the
    // desktop's own, or the placeholder a Wayland compositor focuses while one of its native
    // windows has the keyboard). Throws InputError(displayUnavailable) when there is no display.
    static std::optional<FocusedWindow> query(const std::string& displayName = {});
    // The same on a display already open.
    static std::optional<FocusedWindow> on(_XDisplay* display);
};

}  // namespace input
