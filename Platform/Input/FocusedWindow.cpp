#include "Platform/Input/FocusedWindow.hpp"

#include "Platform/Input/IgnoredXErrors.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/WindowActivation.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace input {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// The window's WM_CLASS, when it has one.
std::optional<FocusedWindow> classOf(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return std::nullopt;
    FocusedWindow found;
    found.id = window;
    if (hint.res_name) found.instanceName = hint.res_name;
    if (hint.res_class) found.className = hint.res_class;
    XFree(hint.res_name);
    XFree(hint.res_class);
    return found;
}

// Where the window lies on the root window; left at 0 when it vanished meanwhile.
void placeOf(Display* display, FocusedWindow& window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window.id, &attributes)) return;
    Window child = None;
    int x = 0, y = 0;
    if (!XTranslateCoordinates(display, window.id, attributes.root, 0, 0, &x, &y, &child)) return;
    window.x = x;
    window.y = y;
    window.width = attributes.width;
    window.height = attributes.height;
}

}  // namespace

std::optional<FocusedWindow> FocusedWindow::query(const std::string& displayName) {
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str()));
    if (!display) {
        const char* env = std::getenv("DISPLAY");
        const std::string name = displayName.empty() ? (env ? env : "") : displayName;
        throw InputError(InputError::Case::displayUnavailable, name.empty() ? "DISPLAY is not set" : name);
    }
    return on(display.get());
}

std::optional<FocusedWindow> FocusedWindow::on(Display* display) {
    // A window can vanish between the focus query and the walk up the tree.
    const IgnoredXErrors ignored(display);
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display, &focus, &revertTo);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    // Up from the focus window to the root: the first window with a class is the application's.
    // The loop is bounded because a window that vanishes midway ends the query.
    for (Window window = focus; window != None;) {
        if (auto found = classOf(display, window)) {
            found->processId = WindowActivation::processOf(display, window);
            placeOf(display, *found);
            return found;
        }
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return std::nullopt;
        if (children) XFree(children);
        if (window == root) return std::nullopt;
        window = parent;
    }
    return std::nullopt;
}

}  // namespace input
