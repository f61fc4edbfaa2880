#pragma once

namespace murmly {

// Where a dictation goes and by which way, decided from what is known of the session and of the
// window with the keyboard focus; TextPaster carries the decision out. Murmly is an X11 client:
// - X11 windows (XWayland ones too) get their paste keys through XTEST, which needs nobody's
//   consent, and the clipboard the user had comes back once the keys are sent;
// - a native Wayland window (in a Wayland session no X11 window has the focus then) gets Ctrl+V
//   through the desktop's RemoteDesktop portal where offered; the clipboard comes back only once
//   something read the text, since a terminal there takes Ctrl+V as a key of its own and pastes
//   nothing; where no portal keyboard serves, the text waits on the clipboard with a notice, which
//   on such a desktop is the expected end of a dictation, not a failure;
// - Murmly's own window never gets the text: the focus goes back to the window the user was in
//   first (under X11 by asking the window manager to activate it; under Wayland by hiding Murmly's
//   window, since compositors mark rather than activate a window an application asks for), and
//   the text goes there only when the focus really came back to that window.
// The text is put on the Wayland clipboard itself where the paste is for a native window and the
// compositor offers its clipboard-manager protocol: XWayland's bridge there hands an X11 program's
// clipboard to native windows only while an XWayland window has the focus.
struct PasteRoute {
    // What holds the keyboard focus, as seen from the X display.
    enum class Focus {
        nothing,    // no X11 window of a program: in a Wayland session a native window, else none
        x11Window,  // a program's X11 window
        murmly,     // one of Murmly's own windows
    };
    // The window the user was in before Murmly's own window took the focus.
    enum class UsersWindow { unknown, x11Window, nativeWindow };
    // Whether the focus came back to the user's window after Murmly stepped aside.
    enum class GivenBack { notTried, yes, no };

    struct Situation {
        bool display = true;  // an X display that takes synthesised keys
        bool waylandSession = false;
        Focus focus = Focus::nothing;
        UsersWindow usersWindow = UsersWindow::unknown;
        GivenBack givenBack = GivenBack::notTried;
        bool portalKeyboard = false;  // the desktop offers the RemoteDesktop portal's keyboard
        bool portalRefused = false;   // and the user refused it earlier in this run
        bool waylandClipboard = false;  // the compositor offers its clipboard-manager protocol
        bool restoreClipboard = true;   // the user's setting
    };

    // Done first, when Murmly's own window has the focus; the route is decided again afterwards.
    enum class StepAside { none, activateUsersWindow, hideMurmly };
    enum class Keys { none, xtest, portal };
    enum class Clipboard { x11, wayland };
    // When the clipboard the user had comes back: never, once the keys are sent, or once the
    // pasted text was read (a data request for it after the keys).
    enum class Restore { never, afterKeys, onceRead };
    // Why no key is sent, and so what the user is told about the text left on the clipboard.
    enum class Told {
        nothing,
        copiedForNativeWindow,  // no way to type into a native window here: expected, a notice
        keptAfterRefusal,       // the user refused the portal earlier: the pill alone says it
        noWindow,               // nothing Murmly can type into has the focus: a failure
        focusNotGivenBack,      // the user's window did not get the focus back: a failure
        noDisplay,              // no X display to post keys on: a failure
    };
    // How a paste whose keys were sent ended.
    enum class Outcome { pasted, copiedUnread };

    StepAside stepAside = StepAside::none;
    Keys keys = Keys::none;
    Clipboard clipboard = Clipboard::x11;
    Restore restore = Restore::never;
    Told told = Told::nothing;

    static PasteRoute decide(const Situation& situation);

    // After the keys: through the portal, a paste that nothing read is not claimed (the keys may
    // have gone to a terminal, or been lost on their way), and the text stays on the clipboard.
    Outcome outcome(bool read) const;
    bool restores(bool read) const { return restore == Restore::afterKeys || (restore == Restore::onceRead && read); }

    friend bool operator==(const PasteRoute&, const PasteRoute&) = default;
};

}  // namespace murmly
