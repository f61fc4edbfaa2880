#pragma once

#include "Murmly/Pipeline/PasteKeys.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace input {
class PortalKeyboard;
class WaylandClipboard;
}

namespace murmly {

// Puts a text where the user's cursor is: writes it to the clipboard, makes the focused
// application paste it with synthesised keys (Ctrl+V, or what a terminal uses, see PasteKeys),
// and afterwards puts back what the clipboard held before. Where the text goes and by which way
// is PasteRoute's decision, from what is known of the session and the focused window; this class
// finds out what is known, and carries the decision out.
class TextPaster {
public:
    // What the user is told when the text could not be pasted and waits on the clipboard. Every
    // "press" below names Ctrl+V, and Ctrl+Shift+V for a terminal, where the program that has the
    // focus is not known, and its own keys where it is (naming).
    static constexpr const char* copiedNotice = "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)";
    // The detail of the pasteFailure thrown when no window that our keys can reach has the focus.
    static constexpr std::string_view unreachableFocusMessage =
        "no window Murmly can type into has the keyboard focus. Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal) to paste it.";
    // A native Wayland window has the focus and no portal keyboard serves: the text is on the
    // clipboard, where the user expects it on such a desktop, and which program has the focus is
    // unknown (a terminal pastes with Ctrl+Shift+V). The notice, and why (a notification's body).
    static constexpr const char* nativeCopiedNotice = "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)";
    static constexpr const char* nativeWindowMessage =
        "A native Wayland window has the keyboard focus, and on this desktop Murmly can type into X11 windows only.";
    // Ctrl+V went to a native window and nothing read the clipboard: a terminal there takes it as
    // a key of its own, or the keys were lost on their way. The text stays on the clipboard.
    static constexpr const char* unreadNotice = "Not pasted \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)";
    // The keys went and something read the clipboard, but other programs read it too, so whether
    // the window pasted is not known: the text stays on the clipboard. The notice, and why.
    static constexpr const char* unconfirmedNotice = "Sent \u2014 if nothing arrived, press Ctrl+V (Ctrl+Shift+V in a terminal)";
    static constexpr const char* unconfirmedMessage =
        "Other programs read the clipboard too, so whether the window pasted the text cannot be told; "
        "it stays on the clipboard.";
    // The detail of the pasteFailure thrown when Murmly's own window had the focus and the window
    // the user was in did not get it back: the text is never typed into another window.
    static constexpr std::string_view focusNotGivenBackMessage =
        "Murmly's own window had the keyboard focus, and the window you were in did not get it back. "
        "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal) to paste it.";
    // The detail of the pasteFailure thrown when the focus left the window the paste was decided
    // for before the keys went, and the route could not be decided anew: no key reaches a window
    // it was not meant for. The keys are those of the window that has the focus now where its
    // program is known (see naming).
    static constexpr std::string_view focusMovedMessage =
        "the keyboard focus moved to another window just before the paste keys, so none was sent. "
        "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal) to paste it.";
    // Why a dictation whose keys waited for the desktop's consent dialog waits on the clipboard
    // (copiedAfterConsent, a notification's body), and why one that nothing read does
    // (copiedUnread).
    static constexpr const char* askedConsentMessage =
        "The desktop asked whether Murmly may type into other windows. Another window may have taken the focus "
        "meanwhile, so this dictation waits on the clipboard; the next ones are pasted.";
    static constexpr const char* unreadMessage =
        "Nothing read the text after Murmly's paste keys (a terminal takes Ctrl+V as a key of its own), "
        "so it waits on the clipboard.";
    // The keys went, and a clipboard manager took the text over at once (it serves the text now),
    // so whether the window read it cannot be seen: the text stays on the clipboard, and what the
    // user had copied before is not put back. The notice, and why.
    static constexpr const char* takenOverNotice = "Sent \u2014 your clipboard was not put back";
    static constexpr const char* takenOverMessage =
        "A clipboard manager took the text over as it was pasted, so whether the window read it cannot be seen. "
        "It stays on the clipboard (if nothing arrived, press Ctrl+V, or Ctrl+Shift+V in a terminal), "
        "and what you had copied before was not put back.";
    // Pasted, but what the clipboard held before could not be kept to put back (too large, or its
    // program did not hand its text over in time), so the dictation stays: the notice, and why.
    static constexpr const char* clipboardNotKeptNotice = "Pasted \u2014 your clipboard was not kept";
    static constexpr const char* clipboardNotKeptMessage =
        "What the clipboard held before the dictation was too large, or its program did not hand it over in time, "
        "so it was not put back; the dictation stays on the clipboard.";
    // Pasted, and a clipboard manager took the text over, so that what the clipboard held before
    // could not be put back (its copy of the dictation, changed, could not be told from a newer one
    // in time): the notice, and why.
    static constexpr const char* clipboardNotPutBackNotice = "Pasted \u2014 your clipboard was not put back";
    static constexpr const char* clipboardNotPutBackMessage =
        "A clipboard manager took the text over as it was pasted, and what you had copied before could not "
        "be put back over it; the dictation stays on the clipboard.";
    // Pasted, and what the clipboard held before put back without some of its types (too large, or
    // not handed over in time; its text is among those put back): the notice, and why.
    static constexpr const char* clipboardKeptInPartNotice = "Pasted \u2014 your clipboard was not kept whole";
    static constexpr const char* clipboardKeptInPartMessage =
        "Some of what the clipboard held before the dictation was too large, or its program did not hand it over in time: "
        "its text and the rest were put back.";
    // The compositor refused the text on its clipboard: nothing was copied and no key was sent
    // (they would paste whatever the clipboard held before); the dictation is in the history.
    static constexpr const char* notCopiedNotice = "Not copied \u2014 the text is in History";
    static constexpr std::string_view notCopiedMessage =
        "a native Wayland window has the keyboard focus and the desktop did not take the text onto its clipboard (";
    // The notice the pill and the notification give for a pasteFailure with this detail: the keys
    // it names.
    static std::string noticeFor(std::string_view detail);
    // A notice or failure detail above that tells the user to press the paste keys, with the keys
    // that paste in the window that has the focus where its program is known (PasteKeys: xterm
    // pastes with Shift+Insert, and Ctrl+V types ^V there); as it stands where none is.
    static std::string naming(std::string_view told, std::optional<PasteKeys> keys);
    // The end of the pasteFailure's detail when the desktop's portal refused or failed.
    static constexpr std::string_view copiedHint = ". Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal) to paste it.";
    // Where the restore token of the portal's consent is kept (the user's keychain).
    static constexpr const char* restoreTokenService = "com.murmly.app";
    static constexpr const char* restoreTokenAccount = "remote-desktop-restore-token";

    // The detail of the pasteFailure thrown when the user kept a key held past keyReleaseLimit
    // (with the window's keys, see naming).
    static constexpr std::string_view keysHeldMessage =
        "a key was held down, so the paste keys were not sent. Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal) to paste it.";
    // How long the paste waits for the user to let go of every key before it gives up.
    static constexpr std::chrono::milliseconds keyReleaseLimit{2000};

    // How long the paste waits for the window manager to give the focus back to the user's
    // window when Murmly's own window has it.
    static constexpr std::chrono::milliseconds stepAsideLimit{1500};
    // How long a window has to read the text after its keys: a busy program reads late (on a
    // loaded desktop a few ms, at worst about 150 ms; a program busy with other work longer).
    static constexpr std::chrono::milliseconds readLimit{2000};
    // How long the user's clipboard, kept to put back, may take to read: every type at most
    // keepLimit, and a type that stalls at most keepGrace once the others arrived.
    static constexpr std::chrono::milliseconds keepLimit{1000};
    static constexpr std::chrono::milliseconds keepGrace{150};
    // Before a native window's keys: the reads of the new clipboard by other programs (a clipboard
    // manager's) must have stopped this long, waited for at most quietLimit; see PasteRoute::Reads.
    static constexpr std::chrono::milliseconds quietBeforeKeys{150};
    static constexpr std::chrono::milliseconds quietLimit{600};
    // A native window reads the text as its keys arrive (a few ms, on a loaded desktop at worst
    // about 150 ms): a first read after them later than this is no sign that it pasted, since a
    // poller reading on its own clock may have made it. See PasteRoute::Reads.
    static constexpr std::chrono::milliseconds windowReadsWithin{500};
    // After a native window's first read following its keys, how long the paste watches for more:
    // a pasting window reads once, a poller again within its period. Long enough for one that
    // reads every 3 s, plus its own run time (a `wl-paste` in a `sleep 3` loop); a slower one's
    // read lands within windowReadsWithin after the keys at a chance of windowReadsWithin over its
    // period, and is taken for the window's.
    static constexpr std::chrono::milliseconds readsGoOnWatch{3500};

    // Thrown instead of a pasteFailure when the user refused the desktop's consent earlier in this
    // run: the text is on the clipboard as then, the refusal was said then, and a choice the user
    // made is not an error to raise at every dictation.
    // It names the keys of the window that has the focus, where its program is known.
    struct KeptOnClipboard : std::runtime_error {
        explicit KeptOnClipboard(std::optional<PasteKeys> keysOfTheWindow = std::nullopt)
            : std::runtime_error("not pasted: remote control was refused earlier; the text is on the clipboard"),
              keys(keysOfTheWindow) {}
        std::optional<PasteKeys> keys;
    };

    // How a paste that threw nothing ended: pasted (the window read the text after its keys; with
    // the user's clipboard put back, not put back for what could not be kept of it,
    // clipboardNotKeptNotice, put back without some of its types, clipboardKeptInPartNotice, or not
    // put back over a clipboard manager's copy of the text, clipboardNotPutBackNotice), keys
    // sent to a window that read nothing (unreadNotice), keys sent but whether the window read the
    // text cannot be told (unconfirmedNotice), left on the clipboard for a native window no key
    // can reach here (nativeCopiedNotice), or left there since the keys waited for the user's
    // consent in the desktop's dialog (copiedNotice), or keys sent but a clipboard manager took the
    // text over so that the window's read cannot be seen (takenOverNotice). The text stays on the
    // clipboard in all but the first.
    enum class Outcome {
        pasted,
        copiedUnread,
        copiedForNativeWindow,
        copiedAfterConsent,
        copiedUnconfirmed,
        pastedClipboardNotKept,
        pastedClipboardKeptInPart,
        copiedTakenOver,
        pastedClipboardNotPutBack,
        copiedWindowBusy,
        carriedOn,
        unreadReplaced,
    };
    // How it ended, and the keys that paste in the window that has the focus, where its program is
    // known: the notices name them (naming).
    struct Ended {
        Outcome outcome = Outcome::pasted;
        std::optional<PasteKeys> keys;
        // The window still had the last paste's keys unread (busy): this paste's text went on the
        // clipboard after that one's, for those keys, and no new key was sent (see carriedOn).
        bool carriesEarlier = false;
    };

    // An X11 window that read nothing within readLimit is asked whether it is busy (WindowPing):
    // one that answers has handled its keys and will not read late (copiedUnread: the user is told
    // to press the keys). One that does not answer, or cannot be asked (xterm), may still read:
    // copiedWindowBusy, and the user is told to wait, not to press (a press then would paste the
    // text twice once the window goes on). The paste watches for its read for lateReadLimit more,
    // apart from its caller, and `later` is told what holds then: pasted (pastedClipboardNotKept or
    // pastedClipboardKeptInPart as after any paste, the user's clipboard back once the window is done
    // with the keys queued behind the paste's own), or copiedUnread, with the keys to press, once
    // the window answered having read nothing, or the watch ended. A paste that begins while the
    // watch runs ends it, and `later` is told how that paste carries on: where the clipboard still
    // holds the watched text, the new paste takes over the user's clipboard kept then (it is what
    // comes back after the new one); where the window still has the keys unread, the new text goes
    // on the clipboard after the watched one and no new key is sent (carriedOn: the queued keys
    // paste both, in order, and the new paste tells how); where the keys went elsewhere, the
    // watched text is no longer on the clipboard (unreadReplaced). Called on the watch's thread or
    // the next paste's; never after the next paste began otherwise.
    using LateRead = std::function<void(Ended later)>;
    static constexpr std::chrono::milliseconds lateReadLimit{10000};
    // How long a window is given to answer whether it is busy, once it read nothing within
    // readLimit: an idle program answers within milliseconds, a loaded desktop's within a few
    // hundred.
    static constexpr std::chrono::milliseconds answerLimit{1000};
    // The text said when the window read it after all.
    static constexpr const char* pastedLateNotice = "Pasted";
    static constexpr const char* pastedLateMessage =
        "The window took the text after all, later than Murmly waited for it: it is pasted, there is no need to paste it again.";
    // The window read nothing, and is busy: it may still paste the text (copiedWindowBusy).
    static constexpr const char* busyNotice = "Not pasted yet \u2014 the window is busy";
    static constexpr const char* busyMessage =
        "The window has not taken the text yet: it is busy, and may still paste it. Do not paste it "
        "yourself now, or it may arrive twice; Murmly tells you when it arrives, or which keys to press "
        "if it does not.";
    // The next dictation replaced the text on the clipboard before the busy window took it
    // (unreadReplaced), and both dictations went to the window together (carriesEarlier).
    static constexpr const char* replacedNotice = "Not pasted \u2014 the text is in History";
    static constexpr const char* replacedMessage =
        "The window was busy and had not taken the text when the next dictation replaced it on the "
        "clipboard: it is in History.";
    static constexpr const char* carriedOnMessage =
        "The window was still busy with the last dictation: it took that one and this one together, "
        "in order.";

    static constexpr std::chrono::milliseconds pasteDelay{50};
    static constexpr std::chrono::milliseconds restoreDelay{500};

    // Blocks for about 550 ms (up to readLimit more for a window that reads nothing, up to
    // quietLimit more before a native window's keys; after a native window's read readsGoOnWatch
    // in all, instead of restoreDelay; up to keepLimit more for a user's clipboard whose program
    // is slow to hand it over, and stepAsideLimit more where Murmly steps aside)
    // and must run off the GUI thread: the GUI thread touches the clipboard and has to keep
    // serving it to the application that pastes.
    // Throws:
    // - MurmlyError accessibilityPermissionDenied when key events cannot be synthesised (no X11
    //   display with XTEST); the text then stays on the clipboard for the user to paste by hand;
    // - MurmlyError pasteFailure when the keyboard layout has no key for the paste keys;
    // - MurmlyError pasteFailure(unreachableFocusMessage) when no window Murmly can type into has
    //   the keyboard focus (under X11: nothing focused, or the focus following the pointer over
    //   the root window); no key is sent and the text stays;
    // - MurmlyError pasteFailure(focusNotGivenBackMessage) when Murmly's own window had the focus
    //   and the window the user was in before (PasteTarget) did not get it back within
    //   stepAsideLimit: the keys go to that window once it has the focus, never to Murmly or to
    //   another window;
    // - MurmlyError pasteFailure(focusMovedMessage) when the focus, read again right before the
    //   keys, left the window they were chosen for and the route could not be decided anew;
    // - MurmlyError pasteFailure(keysHeldMessage) when a key stayed held for keyReleaseLimit: keys
    //   posted while the user holds one (a modifier, a shortcut just pressed) would become another
    //   shortcut or go to the program that grabbed it, so none is sent and the text stays;
    // - MurmlyError pasteFailure(<why> + copiedHint) when the portal keyboard was refused by the
    //   user or failed (its consent dialog unanswered for a while included); the text stays;
    // - KeptOnClipboard when the user had refused the portal keyboard at an earlier paste;
    // - CancellationError when stop is requested during a wait, also while waiting for the GUI
    //   thread (which may never get to it, e.g. at quit); the text still goes onto the clipboard
    //   when the GUI thread runs next, and nothing is restored.
    // The old contents come back only once the window read the text (keys may have gone to a
    // terminal, or been dropped on their way; a read by a clipboard manager or another program
    // does not count, see PasteRoute::Reads), and only while the clipboard still holds the pasted
    // text, or a clipboard manager's copy of it (the same text under any of its types, a line end
    // aside): a newer copy by the user or another program is left alone, and nothing is said of
    // it. After xterm's Shift+Insert the primary selection comes back too.
    // An X11 window that read nothing within readLimit is watched further (see LateRead) where
    // `later` is given.
    static Ended paste(const std::string& text, bool restoreClipboard, std::stop_token stop = {}, LateRead later = {});
    // Ends the watch for the last paste's late read, if one runs (the text stays where it is):
    // waits a moment for its thread, never for the GUI thread. Each paste ends the one before it.
    static void endLateReadWatch();

    // How Murmly's own window gives the keyboard focus back in a Wayland session, where the
    // compositor will not activate another window on request: it hides itself, and the compositor
    // gives the focus to the window the user was in. Run on the GUI thread; set by the
    // application (null: nothing is hidden, and the text waits on the clipboard).
    static void useStepAside(std::function<void()> hideFocusedWindow);

    // Run on the paste's thread right before the focus is read again for the keys, after every
    // wait; tests move the focus there (null: nothing).
    static void useBeforeKeys(std::function<void()> hook);

    // The portal keyboard the pastes into native Wayland windows use: by default one for the
    // process, made at first use, on the session bus, its restore token in the keychain. Replaced
    // by tests (null goes back to the default).
    static void usePortalKeyboard(std::shared_ptr<input::PortalKeyboard> keyboard);

    // The Wayland clipboard the pastes into native windows set, once one was made (null before):
    // what it serves must outlive Murmly (see ClipboardKeeper).
    static std::shared_ptr<input::WaylandClipboard> waylandClipboardInUse();
};

}  // namespace murmly
