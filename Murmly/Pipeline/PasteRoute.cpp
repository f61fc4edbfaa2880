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

PasteRoute::Outcome PasteRoute::outcome(const Reads& r) const {
    using TakenOver = Reads::TakenOver;
    // Where another program took the clipboard over, the window may read the text from it, unseen
    // from here; a manager keeping the text read it to keep it, and no read can be told from its own.
    const auto unless = [&](Outcome notTakenOver) {
        switch (r.takenOver) {
        case TakenOver::no: break;
        case TakenOver::keepingTheText: return Outcome::takenOverUnseen;
        case TakenOver::byANewerCopy: return Outcome::copiedUnconfirmed;
        }
        return notTakenOver;
    };
    // A read seen came before any take-over (see Reads): the paste it shows stays one.
    if (keys == Keys::xtest) return r.target > 0 ? Outcome::pasted : unless(Outcome::copiedUnread);
    if (r.afterKeys == 0) return unless(Outcome::copiedUnread);
    // Some read came after the keys: the window's, unless another reader may have made it.
    const bool windowsRead = [&] {
        if (r.firstReadLate) return false;             // later than a window reads: a reader on its own clock
        if (!r.settled || r.keptComing) return false;  // reads still coming, or again
        switch (r.manager) {
        case Reads::Manager::done: return true;          // the manager read, and stopped
        case Reads::Manager::stillToCome: return false;  // its read may be this one
        case Reads::Manager::none: break;
        }
        // Nothing reads new clipboards unasked; else a reader of unknown habits, which may read again.
        return r.beforeKeys == 0;
    }();
    return windowsRead ? Outcome::pasted : unless(Outcome::copiedUnconfirmed);
}

bool PasteRoute::restores(const Reads& r) const {
    return restore == Restore::onceRead && outcome(r) == Outcome::pasted && r.takenOver != Reads::TakenOver::byANewerCopy;
}

}  // namespace murmly
