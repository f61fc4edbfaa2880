#include "Murmly/Pipeline/PasteRoute.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace murmly {

// Printed by name in a failure, so that a row of the table reads as it was written.
void PrintTo(const PasteRoute& route, std::ostream* out) {
    static const char* const stepAside[] = {"none", "activateUsersWindow", "hideMurmly"};
    static const char* const keys[] = {"none", "xtest", "portal"};
    static const char* const clipboard[] = {"x11", "wayland"};
    static const char* const restore[] = {"never", "onceRead"};
    static const char* const told[] = {"nothing",           "copiedForNativeWindow", "keptAfterRefusal", "noWindow",
                                       "focusNotGivenBack", "noDisplay",             "focusMoved",       "askedConsent"};
    *out << "{stepAside " << stepAside[static_cast<int>(route.stepAside)] << ", keys " << keys[static_cast<int>(route.keys)]
         << ", clipboard " << clipboard[static_cast<int>(route.clipboard)] << ", restore "
         << restore[static_cast<int>(route.restore)] << ", told " << told[static_cast<int>(route.told)] << "}";
}

namespace {

using Focus = PasteRoute::Focus;
using UsersWindow = PasteRoute::UsersWindow;
using GivenBack = PasteRoute::GivenBack;
using StepAside = PasteRoute::StepAside;
using Keys = PasteRoute::Keys;
using Clipboard = PasteRoute::Clipboard;
using Restore = PasteRoute::Restore;
using Told = PasteRoute::Told;

// The desktops as Murmly finds them.
PasteRoute::Situation x11Session() { return {}; }
PasteRoute::Situation sway() {
    PasteRoute::Situation s;
    s.waylandSession = true;
    s.waylandClipboard = true;
    return s;
}
PasteRoute::Situation kde() {
    PasteRoute::Situation s = sway();
    s.portalKeyboard = true;
    return s;
}
PasteRoute::Situation gnome() {
    PasteRoute::Situation s;
    s.waylandSession = true;
    s.portalKeyboard = true;
    return s;
}
PasteRoute::Situation weston() {
    PasteRoute::Situation s;
    s.waylandSession = true;
    return s;
}

PasteRoute::Situation with(PasteRoute::Situation s, Focus focus, UsersWindow users = UsersWindow::unknown,
                           GivenBack givenBack = GivenBack::notTried) {
    s.focus = focus;
    s.usersWindow = users;
    s.givenBack = givenBack;
    return s;
}

PasteRoute keysTo(Keys keys, Clipboard clipboard, Restore restore) {
    PasteRoute route;
    route.keys = keys;
    route.clipboard = clipboard;
    route.restore = restore;
    return route;
}
PasteRoute stepAside(StepAside how) {
    PasteRoute route;
    route.stepAside = how;
    return route;
}
PasteRoute left(Told told, Clipboard clipboard) {
    PasteRoute route;
    route.told = told;
    route.clipboard = clipboard;
    return route;
}

TEST(PasteRouteTest, TheSessionAndTheFocusedWindowDecideWhereTheTextGoes) {
    const auto refused = [](PasteRoute::Situation s) {
        s.portalRefused = true;
        return s;
    };
    const auto noRestore = [](PasteRoute::Situation s) {
        s.restoreClipboard = false;
        return s;
    };
    auto noDisplay = x11Session();
    noDisplay.display = false;
    auto portalInX11 = x11Session();
    portalInX11.portalKeyboard = true;
    const struct {
        const char* what;
        PasteRoute::Situation situation;
        PasteRoute expected;
    } cases[] = {
        // X11 sessions: keys through XTEST, the user's clipboard back once the window read it.
        {"X11: a program's window", with(x11Session(), Focus::x11Window), keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"X11: restore switched off", with(noRestore(x11Session()), Focus::x11Window),
         keysTo(Keys::xtest, Clipboard::x11, Restore::never)},
        {"X11: no window", with(x11Session(), Focus::nothing), left(Told::noWindow, Clipboard::x11)},
        {"X11: no portal outside Wayland", with(portalInX11, Focus::nothing), left(Told::noWindow, Clipboard::x11)},
        {"X11: no display", noDisplay, left(Told::noDisplay, Clipboard::x11)},
        {"X11: Murmly's window, the user's known", with(x11Session(), Focus::murmly, UsersWindow::x11Window),
         stepAside(StepAside::activateUsersWindow)},
        {"X11: Murmly's window, none known", with(x11Session(), Focus::murmly), left(Told::noWindow, Clipboard::x11)},
        {"X11: activated again", with(x11Session(), Focus::x11Window, UsersWindow::x11Window, GivenBack::yes),
         keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"X11: not activated", with(x11Session(), Focus::murmly, UsersWindow::x11Window, GivenBack::no),
         left(Told::focusNotGivenBack, Clipboard::x11)},

        // XWayland windows: XTEST as under X11, never the portal and its consent.
        {"GNOME: xterm", with(gnome(), Focus::x11Window), keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"GNOME: xterm after a refusal", with(refused(gnome()), Focus::x11Window),
         keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"KDE: xterm", with(kde(), Focus::x11Window), keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"Sway: xterm", with(sway(), Focus::x11Window), keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},

        // Native windows: the portal's Ctrl+V, the clipboard back once the text was read.
        {"GNOME: a native window", with(gnome(), Focus::nothing), keysTo(Keys::portal, Clipboard::x11, Restore::onceRead)},
        {"KDE: a native window", with(kde(), Focus::nothing), keysTo(Keys::portal, Clipboard::wayland, Restore::onceRead)},
        {"KDE: restore switched off", with(noRestore(kde()), Focus::nothing),
         keysTo(Keys::portal, Clipboard::wayland, Restore::never)},
        {"GNOME: a native window after a refusal", with(refused(gnome()), Focus::nothing),
         left(Told::keptAfterRefusal, Clipboard::x11)},
        {"KDE: a native window after a refusal", with(refused(kde()), Focus::nothing),
         left(Told::keptAfterRefusal, Clipboard::wayland)},
        {"Sway: a native window", with(sway(), Focus::nothing), left(Told::copiedForNativeWindow, Clipboard::wayland)},
        {"weston: a native window", with(weston(), Focus::nothing), left(Told::copiedForNativeWindow, Clipboard::x11)},

        // Murmly's own window under Wayland: hidden, so that the compositor gives the focus back.
        {"Sway: Murmly's window after xterm", with(sway(), Focus::murmly, UsersWindow::x11Window), stepAside(StepAside::hideMurmly)},
        {"KDE: Murmly's window after a native one", with(kde(), Focus::murmly, UsersWindow::nativeWindow),
         stepAside(StepAside::hideMurmly)},
        {"GNOME: Murmly's window, none known", with(gnome(), Focus::murmly), stepAside(StepAside::hideMurmly)},
        {"Sway: xterm has it back", with(sway(), Focus::x11Window, UsersWindow::x11Window, GivenBack::yes),
         keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead)},
        {"GNOME: the native window has it back", with(gnome(), Focus::nothing, UsersWindow::nativeWindow, GivenBack::yes),
         keysTo(Keys::portal, Clipboard::x11, Restore::onceRead)},
        {"KDE: the native window has it back", with(kde(), Focus::nothing, UsersWindow::nativeWindow, GivenBack::yes),
         keysTo(Keys::portal, Clipboard::wayland, Restore::onceRead)},
        {"Sway: the native window has it back", with(sway(), Focus::nothing, UsersWindow::nativeWindow, GivenBack::yes),
         left(Told::copiedForNativeWindow, Clipboard::wayland)},
        {"KDE: the user's window did not get it back", with(kde(), Focus::nothing, UsersWindow::x11Window, GivenBack::no),
         left(Told::focusNotGivenBack, Clipboard::wayland)},
        {"GNOME: Murmly still has it", with(gnome(), Focus::murmly, UsersWindow::nativeWindow, GivenBack::no),
         left(Told::focusNotGivenBack, Clipboard::x11)},
        {"Sway: none known, the focus given back", with(sway(), Focus::x11Window, UsersWindow::unknown, GivenBack::yes),
         left(Told::noWindow, Clipboard::wayland)},
        {"Sway: none known, the focus not given back", with(sway(), Focus::murmly, UsersWindow::unknown, GivenBack::no),
         left(Told::noWindow, Clipboard::wayland)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PasteRoute::decide(c.situation), c.expected) << c.what;
    }
}

// Right before the keys the focus is read again: the keys go where the route was decided for;
// where the focus moved, the route is decided once more for the window that has it now, or the
// text waits on the clipboard; after the user's consent nothing is sent at all.
TEST(PasteRouteTest, AFocusThatMovedBeforeTheKeysGetsNoKeysMeantForAnotherWindow) {
    using BeforeKeys = PasteRoute::BeforeKeys;
    const auto still = [](Focus focus) { return BeforeKeys{focus, true, false, false}; };
    const auto movedTo = [](Focus focus) { return BeforeKeys{focus, false, false, false}; };
    const auto movedAgainTo = [](Focus focus) { return BeforeKeys{focus, false, false, true}; };
    const auto afterConsent = [](Focus focus) { return BeforeKeys{focus, false, true, false}; };
    const PasteRoute xtest = keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead);
    const PasteRoute gnomePortal = keysTo(Keys::portal, Clipboard::x11, Restore::onceRead);
    const PasteRoute kdePortal = keysTo(Keys::portal, Clipboard::wayland, Restore::onceRead);
    const PasteRoute copied = left(Told::copiedForNativeWindow, Clipboard::wayland);
    const struct {
        const char* what;
        PasteRoute::Situation decidedFrom;
        PasteRoute route;
        BeforeKeys now;
        PasteRoute expected;
    } cases[] = {
        {"X11: the same window", with(x11Session(), Focus::x11Window), xtest, still(Focus::x11Window), xtest},
        {"X11: another window, decided anew", with(x11Session(), Focus::x11Window), xtest, movedTo(Focus::x11Window), xtest},
        {"X11: another window once more", with(x11Session(), Focus::x11Window), xtest, movedAgainTo(Focus::x11Window),
         left(Told::focusMoved, Clipboard::x11)},
        {"X11: to Murmly's own window", with(x11Session(), Focus::x11Window), xtest, movedTo(Focus::murmly),
         left(Told::focusMoved, Clipboard::x11)},
        {"X11: to nothing", with(x11Session(), Focus::x11Window), xtest, movedTo(Focus::nothing), left(Told::focusMoved, Clipboard::x11)},
        {"X11: another window after Murmly stepped aside", with(x11Session(), Focus::x11Window, UsersWindow::x11Window, GivenBack::yes),
         xtest, movedTo(Focus::x11Window), left(Told::focusMoved, Clipboard::x11)},
        {"GNOME: xterm to a native window, the portal known", with(gnome(), Focus::x11Window), xtest, movedTo(Focus::nothing),
         gnomePortal},
        {"GNOME: a native window still", with(gnome(), Focus::nothing), gnomePortal, still(Focus::nothing), gnomePortal},
        {"GNOME: a native window to xterm", with(gnome(), Focus::nothing), gnomePortal, movedTo(Focus::x11Window), xtest},
        {"GNOME: after the consent, a native window", with(gnome(), Focus::nothing), gnomePortal, afterConsent(Focus::nothing),
         left(Told::askedConsent, Clipboard::x11)},
        {"GNOME: after the consent, xterm", with(gnome(), Focus::nothing), gnomePortal, afterConsent(Focus::x11Window),
         left(Told::askedConsent, Clipboard::x11)},
        {"KDE: a native window to xterm (another clipboard)", with(kde(), Focus::nothing), kdePortal, movedTo(Focus::x11Window),
         left(Told::focusMoved, Clipboard::wayland)},
        {"KDE: xterm to a native window (another clipboard)", with(kde(), Focus::x11Window), xtest, movedTo(Focus::nothing),
         left(Told::focusMoved, Clipboard::x11)},
        {"Sway: xterm to a native window (no keys reach it)", with(sway(), Focus::x11Window), xtest, movedTo(Focus::nothing),
         left(Told::focusMoved, Clipboard::x11)},
        {"no keys: nothing to check", with(sway(), Focus::nothing), copied, movedTo(Focus::x11Window), copied},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.route.beforeKeys(c.decidedFrom, c.now), c.expected) << c.what;
    }
}

TEST(PasteRouteTest, OnlyANativeWindowsPasteAsksThePortal) {
    EXPECT_TRUE(PasteRoute::asksPortal(with(gnome(), Focus::nothing)));
    EXPECT_FALSE(PasteRoute::asksPortal(with(gnome(), Focus::x11Window)));
    EXPECT_FALSE(PasteRoute::asksPortal(with(gnome(), Focus::murmly)));
    EXPECT_FALSE(PasteRoute::asksPortal(with(x11Session(), Focus::nothing)));
}

// A paste is claimed, and the user's clipboard comes back, only once the window read the text.
// Under X11 a read names its reader: only the window's own program's read after its keys counts,
// whatever else reads. A native window reads through the compositor: another X11 program's read
// is never its paste, and a read after the keys through the compositor is claimed only where no
// other reader could still be reading (a named manager that has not read yet, a poller reading
// again), else the text stays on the clipboard and the user is told that whether it arrived is
// not known; so is a first read later than a window reads as its keys arrive (a poller's, on its
// own clock). A manager that took the text over hides the window's read: the user is told, and
// that the clipboard was not put back; where the window's read was seen before, it is a paste,
// and the user's clipboard comes back, but not over a newer copy.
TEST(PasteRouteTest, APasteIsClaimedAndTheClipboardRestoredOnlyOnWhatThisPastesReadsShow) {
    const PasteRoute xtest = keysTo(Keys::xtest, Clipboard::x11, Restore::onceRead);
    const PasteRoute xtestKeeping = keysTo(Keys::xtest, Clipboard::x11, Restore::never);
    const PasteRoute portal = keysTo(Keys::portal, Clipboard::wayland, Restore::onceRead);
    const PasteRoute portalKeeping = keysTo(Keys::portal, Clipboard::wayland, Restore::never);
    using Reads = PasteRoute::Reads;
    using Manager = Reads::Manager;
    using TakenOver = Reads::TakenOver;
    const auto x11 = [](int target, int others, TakenOver takenOver = TakenOver::no) {
        Reads reads;
        reads.target = target;
        reads.others = others;
        reads.takenOver = takenOver;
        return reads;
    };
    struct Native {
        int before = 0;
        int after = 0;
        bool settled = true;
        Manager manager = Manager::none;
        TakenOver takenOver = TakenOver::no;
        bool keptComing = false;
        int others = 0;
        bool late = false;  // the first read after the keys
    };
    const auto native = [](Native n) {
        Reads reads;
        reads.beforeKeys = n.before;
        reads.afterKeys = n.after;
        reads.settled = n.settled;
        reads.manager = n.manager;
        reads.takenOver = n.takenOver;
        reads.keptComing = n.keptComing;
        reads.others = n.others;
        reads.firstReadLate = n.late;
        return reads;
    };
    using Outcome = PasteRoute::Outcome;
    const struct {
        const char* what;
        PasteRoute route;
        Reads reads;
        Outcome outcome;
        bool restores;
    } cases[] = {
        {"X11: the window's read", xtest, x11(1, 0), Outcome::pasted, true},
        {"X11: the window's read, restore switched off", xtestKeeping, x11(1, 0), Outcome::pasted, false},
        {"X11: nothing read (a terminal's Ctrl+V)", xtest, x11(0, 0), Outcome::copiedUnread, false},
        {"X11: a manager reads twice, the window nothing", xtest, x11(0, 2), Outcome::copiedUnread, false},
        {"X11: a poller reads again and again, the window nothing", xtest, x11(0, 9), Outcome::copiedUnread, false},
        {"X11: managers read and so does the window", xtest, x11(1, 5), Outcome::pasted, true},
        {"X11: the window reads twice (two types)", xtest, x11(2, 0), Outcome::pasted, true},
        {"X11: a manager keeps the text, the window's read seen", xtest, x11(1, 1, TakenOver::keepingTheText), Outcome::pasted,
         true},
        {"X11: a newer copy after the window's read", xtest, x11(1, 1, TakenOver::byANewerCopy), Outcome::pasted, false},
        {"X11: a manager keeps the text, the window may read it there", xtest, x11(0, 1, TakenOver::keepingTheText),
         Outcome::takenOverUnseen, false},
        {"X11: a newer copy, the window may read it there", xtest, x11(0, 1, TakenOver::byANewerCopy), Outcome::copiedUnconfirmed,
         false},
        {"native: nothing read", portal, native({}), Outcome::copiedUnread, false},
        {"native: a manager's reads before the keys only", portal, native({.before = 2}), Outcome::copiedUnread, false},
        {"native: nothing reads new clipboards, a read after the keys", portal, native({.after = 1}), Outcome::pasted, true},
        {"native: that, restore switched off", portalKeeping, native({.after = 1}), Outcome::pasted, false},
        {"native: another X11 program reads after the keys, the window nothing", portal, native({.before = 1, .manager = Manager::done, .others = 2}),
         Outcome::copiedUnread, false},
        {"native: another X11 program reads beside the window's read", portal, native({.before = 1, .after = 1, .manager = Manager::done, .others = 2}),
         Outcome::pasted, true},
        {"native: an unknown reader before the keys, a read after", portal, native({.before = 2, .after = 1}),
         Outcome::copiedUnconfirmed, false},
        {"native: reads still coming at the keys (a poller)", portal, native({.before = 5, .after = 1, .settled = false}),
         Outcome::copiedUnconfirmed, false},
        {"native: reads coming again after the keys (a poller)", portal, native({.after = 2, .keptComing = true}),
         Outcome::copiedUnconfirmed, false},
        {"native: the known manager read before the keys, a read after", portal, native({.before = 2, .after = 1, .manager = Manager::done}),
         Outcome::pasted, true},
        {"native: the known manager's read still to come", portal, native({.after = 1, .manager = Manager::stillToCome}),
         Outcome::copiedUnconfirmed, false},
        {"native: one of the known manager's reads still to come", portal,
         native({.before = 1, .after = 2, .manager = Manager::stillToCome}), Outcome::copiedUnconfirmed, false},
        {"native: the known manager's read still to come, none after the keys", portal, native({.manager = Manager::stillToCome}),
         Outcome::copiedUnread, false},
        {"native: the known manager read, a poller too", portal, native({.before = 4, .after = 1, .settled = false, .manager = Manager::done}),
         Outcome::copiedUnconfirmed, false},
        {"native: the known manager read, a poller after the keys", portal,
         native({.before = 2, .after = 3, .manager = Manager::done, .keptComing = true}), Outcome::copiedUnconfirmed, false},
        {"native: a manager keeps the text, nothing more seen", portal, native({.before = 1, .takenOver = TakenOver::keepingTheText}),
         Outcome::takenOverUnseen, false},
        {"native: a manager keeps the text after the window's read", portal,
         native({.after = 1, .takenOver = TakenOver::keepingTheText}), Outcome::pasted, true},
        {"native: a newer copy after the window's read", portal,
         native({.after = 1, .takenOver = TakenOver::byANewerCopy}), Outcome::pasted, false},
        {"native: a manager keeps the text after an unknown reader's read", portal,
         native({.before = 1, .after = 1, .takenOver = TakenOver::keepingTheText}), Outcome::takenOverUnseen,
         false},
        {"native: a newer copy after a poller's read", portal,
         native({.after = 2, .takenOver = TakenOver::byANewerCopy, .keptComing = true}),
         Outcome::copiedUnconfirmed, false},
        // A window reads as its keys arrive, a poller when its clock says.
        {"native: a first read after the keys later than a window reads", portal,
         native({.after = 1, .late = true}), Outcome::copiedUnconfirmed, false},
        {"native: that, the known manager done", portal,
         native({.before = 2, .after = 1, .manager = Manager::done, .late = true}),
         Outcome::copiedUnconfirmed, false},
        {"native: a late read, then a manager keeps the text", portal,
         native({.after = 1, .takenOver = TakenOver::keepingTheText, .late = true}), Outcome::takenOverUnseen,
         false},
        {"native: a late read, then a newer copy", portal,
         native({.after = 1, .takenOver = TakenOver::byANewerCopy, .late = true}), Outcome::copiedUnconfirmed,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.route.outcome(c.reads), c.outcome) << c.what;
        EXPECT_EQ(c.route.restores(c.reads), c.restores) << c.what;
    }
}

}  // namespace
}  // namespace murmly
