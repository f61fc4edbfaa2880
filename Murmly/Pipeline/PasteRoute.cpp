#include "Murmly/Pipeline/PasteRoute.hpp"

#include <algorithm>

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
    route.restore = s.restoreClipboard ? Restore::onceRead : Restore::never;
    if (s.focus == Focus::x11Window) {
        route.keys = Keys::xtest;
        return route;
    }
    // No X11 window of a program has the focus.
    if (!s.waylandSession) return leftOnClipboard(Told::noWindow, Clipboard::x11);
    if (!s.portalKeyboard) return leftOnClipboard(Told::copiedForNativeWindow, waiting);
    if (s.portalRefused) return leftOnClipboard(Told::keptAfterRefusal, waiting);
    route.keys = Keys::portal;
    route.clipboard = waiting;
    return route;
}

bool PasteRoute::asksPortal(const Situation& s) {
    return s.display && s.waylandSession && s.focus == Focus::nothing;
}

PasteRoute PasteRoute::beforeKeys(const Situation& decidedFrom, const BeforeKeys& now) const {
    if (keys == Keys::none) return *this;
    if (now.askedUser) return leftOnClipboard(Told::askedConsent, clipboard);
    if (focusKept(now)) return *this;
    // Decided anew only where the first decision was for the focused window itself: after Murmly
    // stepped aside, the user's window is the only one the text may go to.
    if (!now.decidedAgain && decidedFrom.givenBack == GivenBack::notTried) {
        Situation moved = decidedFrom;
        moved.focus = now.focus;
        const PasteRoute again = decide(moved);
        if (again.keys != Keys::none && again.stepAside == StepAside::none && again.clipboard == clipboard) return again;
    }
    return leftOnClipboard(Told::focusMoved, clipboard);
}

bool PasteRoute::focusKept(const BeforeKeys& now) const {
    if (keys == Keys::none) return true;
    if (now.askedUser) return false;
    return keys == Keys::xtest ? now.focus == Focus::x11Window && now.sameWindow : now.focus == Focus::nothing;
}

bool PasteRoute::read(const Reads& r) const {
    // The reads the text gets without any key: as many as before the keys, or as a set with no
    // keys got, whichever is more; the window read it only where more came, after its keys.
    const int unprompted = std::max(r.unprompted, r.sinceSet - r.afterKeys);
    return r.afterKeys > 0 && r.sinceSet > unprompted;
}

PasteRoute::Outcome PasteRoute::outcome(const Reads& r) const {
    return read(r) || r.takenOver ? Outcome::pasted : Outcome::copiedUnread;
}

bool PasteRoute::restores(const Reads& r) const {
    return restore == Restore::onceRead && read(r) && !r.takenOver;
}

}  // namespace murmly
