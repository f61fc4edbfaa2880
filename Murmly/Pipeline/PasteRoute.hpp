#pragma once

namespace murmly {

// Where a dictation goes and by which way, decided from what is known of the session and of the
// window with the keyboard focus; TextPaster carries the decision out. Murmly is an X11 client:
// - X11 windows (XWayland ones too) get their paste keys through XTEST, which needs nobody's
//   consent;
// - a native Wayland window (in a Wayland session no X11 window has the focus then) gets Ctrl+V
//   through the desktop's RemoteDesktop portal where offered; where no portal keyboard serves, the
//   text waits on the clipboard with a notice, which on such a desktop is the expected end of a
//   dictation, not a failure;
// - a paste is claimed, and the clipboard the user had comes back, only once the window read the
//   text: a terminal takes Ctrl+V as a key of its own and pastes nothing, and keys may be lost;
// - the keys go only to the window the route was decided for: the focus is read again right
//   before them, after every wait, and where it moved the route is decided once more, or the text
//   waits on the clipboard;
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
    // When the clipboard the user had comes back: never, or once the window read the pasted text.
    enum class Restore { never, onceRead };
    // Why no key is sent, and so what the user is told about the text left on the clipboard.
    enum class Told {
        nothing,
        copiedForNativeWindow,  // no way to type into a native window here: expected, a notice
        keptAfterRefusal,       // the user refused the portal earlier: the pill alone says it
        noWindow,               // nothing Murmly can type into has the focus: a failure
        focusNotGivenBack,      // the user's window did not get the focus back: a failure
        noDisplay,              // no X display to post keys on: a failure
        focusMoved,             // the focus left the window the route was decided for: a failure
        askedConsent,           // the keys waited for the user's consent: the window may have changed
    };
    // How a paste whose keys were sent ended: the window read the text; nothing read it (keys
    // sent to a terminal, or lost on their way); whether the window read it cannot be told; or a
    // clipboard manager took the text over (it serves the text now), so that the window's read,
    // if any, cannot be seen, and the user's clipboard is not put back.
    enum class Outcome { pasted, copiedUnread, copiedUnconfirmed, takenOverUnseen };

    // The focus read again right before the keys, after every wait (the user's consent, stepping
    // aside, keys held down).
    struct BeforeKeys {
        Focus focus = Focus::nothing;
        bool sameWindow = true;     // the X11 window with the focus is the one the route was decided for
        bool askedUser = false;     // the desktop asked the user's consent before the keys could go
        bool decidedAgain = false;  // the route was already decided anew for a focus that moved
    };

    // What was seen of the requests for the pasted text, this paste's alone, and who made them:
    // nothing learned of earlier pastes decides it. A clipboard manager reads every new clipboard,
    // keys or none, once or several times, sooner or later; a poller reads it again and again, on
    // its own clock.
    // - Where the keys went to an X11 window (XTEST), each request names the X client that made
    //   it: only a read by that window's program (its client, or another connection of the same
    //   process), after the keys, is its paste; reads by other programs never change an outcome.
    // - Where they went to a native window (the portal), the window reads through the compositor:
    //   on the X11 clipboard by the compositor's own X connection, its bridge (which also reads
    //   for the desktop's own manager, GNOME Shell), on the Wayland clipboard unnamed. Only such a
    //   read may be the window's; one by another X11 program never is. Murmly waits before the
    //   keys until those reads stop for a while (bounded), and where the desktop names its
    //   manager, until its reads came. A window reads as its keys arrive; a poller reads when its
    //   clock says. So a read after the keys is the window's only where it came at once (within
    //   TextPaster::windowReadsWithin), no other reader could still be reading, and the paste
    //   watched long enough after it for a poller to read again (a pasting window reads once)
    //   and saw no more reads come. A first read that came later, or reads that came again: whether
    //   the window pasted is not known (copiedUnconfirmed), and the text stays on the clipboard
    //   either way. None after the keys is known: nothing pasted.
    // - Either way, once another program took the selection over, no read of it can be seen any
    //   more: reads counted then all came before the take-over, and the watch ends there.
    struct Reads {
        int target = 0;  // X11 window: after the keys, by the program of the window they went to
        // After the keys, by any other program: X11 window, a manager or a paste elsewhere; native
        // window, another X11 program, never the window.
        int others = 0;
        // Native window: the requests that may be the window's (through the compositor's bridge,
        // or by a reader that cannot be told), before the keys and after them.
        int beforeKeys = 0;
        int afterKeys = 0;
        // Native window: the first of the reads after the keys came later than a window reads as
        // its keys arrive: a reader on its own clock may have made it.
        bool firstReadLate = false;
        // Native window: the requests had stopped for a while when the keys went (none still
        // coming, as a poller's would).
        bool settled = true;
        // Native window: after the keys, reads came apart from one another, not as one paste (a
        // poller's).
        bool keptComing = false;
        // Native window: the clipboard manager the desktop names (it reads each new clipboard a
        // known number of times once it changes, and not again): none named; all its reads came
        // before the keys; or not all of them had come when the keys went (late, or slow).
        enum class Manager { none, done, stillToCome };
        Manager manager = Manager::none;
        // Whether another program took over the selection the window reads, so that a read of it
        // by the window cannot be seen here: a clipboard manager keeping the pasted text itself
        // (the manager's, and the user's clipboard may still come back), or a newer copy (the
        // user's clipboard now, left where it is). A take-over after the window's read leaves its
        // paste a paste.
        enum class TakenOver { no, keepingTheText, byANewerCopy };
        TakenOver takenOver = TakenOver::no;
    };

    StepAside stepAside = StepAside::none;
    Keys keys = Keys::none;
    Clipboard clipboard = Clipboard::x11;
    Restore restore = Restore::never;
    Told told = Told::nothing;

    static PasteRoute decide(const Situation& situation);
    // Whether the decision needs to know of the portal keyboard: asking the desktop blocks, and
    // only a native window's paste can use it.
    static bool asksPortal(const Situation& situation);

    // Right before the keys: this route where the focus is still where it was decided for; where
    // it moved and nothing waited for the user, the route decided anew for the new focus, once,
    // when that route needs no step aside and the text is already on the clipboard it reads; else
    // the text waits on the clipboard (focusMoved). Where the keys waited for the user's consent,
    // whatever has the focus now cannot be told from the window the dictation was for (native
    // windows are not seen from X11), and an X11 window is another one: nothing is sent.
    PasteRoute beforeKeys(const Situation& decidedFrom, const BeforeKeys& now) const;
    // Whether the focus is still where this route was decided for (a route decided anew may
    // equal this one, for another window).
    bool focusKept(const BeforeKeys& now) const;

    // After the keys: whether the window read the text (see Reads). A paste that nothing read is
    // not claimed, and the text stays on the clipboard; where another program took the clipboard
    // over, only a read by the window seen before that is a paste, and the text is not taken off
    // the clipboard (the other program serves it now).
    Outcome outcome(const Reads& reads) const;
    // The clipboard the user had comes back only after a paste, and not over a newer copy: a copy
    // made meanwhile is the user's clipboard now.
    bool restores(const Reads& reads) const;

    friend bool operator==(const PasteRoute&, const PasteRoute&) = default;
};

}  // namespace murmly
