#include "Murmly/Pipeline/PasteRoute.hpp"

namespace murmly {
namespace {

PasteRoute leftOnClipboard(PasteRoute::Told told, PasteRoute::Clipboard clipboard) {
    PasteRoute route;
    route.clipboard = clipboard;
    route.told = told;
    return route;
}

}  // namespace

PasteRoute PasteRoute::decide(const Situation& s) {
    // Where text that no key pastes waits: a native window reads the Wayland clipboard, which an
    // X11 window also gets from the compositor as it takes the focus.
    const Clipboard waiting = s.waylandSession && s.waylandClipboard ? Clipboard::wayland : Clipboard::x11;
    if (!s.display) return leftOnClipboard(Told::noDisplay, Clipboard::x11);

    if (s.focus == Focus::murmly || s.givenBack == GivenBack::no) {
        if (s.givenBack != GivenBack::notTried) {
            return leftOnClipboard(s.usersWindow == UsersWindow::unknown ? Told::noWindow : Told::focusNotGivenBack, waiting);
        }
        PasteRoute route;
        if (s.waylandSession) {
            // Also where the user's window is unknown: the focus goes back for a paste by hand.
            route.stepAside = StepAside::hideMurmly;
        } else if (s.usersWindow == UsersWindow::x11Window) {
            route.stepAside = StepAside::activateUsersWindow;
        } else {
            return leftOnClipboard(Told::noWindow, Clipboard::x11);
        }
        return route;
    }
    if (s.givenBack == GivenBack::yes && s.usersWindow == UsersWindow::unknown) {
        return leftOnClipboard(Told::noWindow, waiting);
    }

    PasteRoute route;
    if (s.focus == Focus::x11Window) {
        route.keys = Keys::xtest;
        route.restore = s.restoreClipboard ? Restore::afterKeys : Restore::never;
        return route;
    }
    // No X11 window of a program has the focus.
    if (!s.waylandSession) return leftOnClipboard(Told::noWindow, Clipboard::x11);
    if (!s.portalKeyboard) return leftOnClipboard(Told::copiedForNativeWindow, waiting);
    if (s.portalRefused) return leftOnClipboard(Told::keptAfterRefusal, waiting);
    route.keys = Keys::portal;
    route.clipboard = waiting;
    route.restore = s.restoreClipboard ? Restore::onceRead : Restore::never;
    return route;
}

PasteRoute::Outcome PasteRoute::outcome(bool read) const {
    return keys == Keys::portal && !read ? Outcome::copiedUnread : Outcome::pasted;
}

}  // namespace murmly
