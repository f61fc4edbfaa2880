#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace input {
class PortalKeyboard;
class WaylandClipboard;
}

namespace murmly {

// Puts a text where the user's cursor is: writes it to the clipboard, makes the focused
// application paste it with synthesised keys (Ctrl+V, or what a terminal uses, see PasteKeys),
// and afterwards puts back what the clipboard held before. X11 windows get the keys through
// XTEST; in a Wayland session whose desktop offers the RemoteDesktop portal every window gets them
// through the portal (XTEST would reach XWayland windows only). Whether a native Wayland window
// pasted cannot be known (nor whether it is a terminal), so there the text stays on the clipboard.
// For a native window the text goes onto the Wayland clipboard itself where the compositor offers
// its clipboard-manager protocol (Sway and the other wlroots compositors, KWin): their XWayland
// bridges pass what an X11 program copies only while an XWayland window has the focus.
class TextPaster {
public:
    // What the user is told when the text could not be pasted and waits on the clipboard.
    static constexpr const char* copiedNotice = "Copied \u2014 press Ctrl+V";
    // The detail of the pasteFailure thrown when no window that our keys can reach has the focus.
    static constexpr std::string_view unreachableFocusMessage =
        "no window Murmly can type into has the keyboard focus. Copied \u2014 press Ctrl+V to paste it.";
    // A native Wayland window has the focus and no portal keyboard serves: the text is on the
    // Wayland clipboard, and which program has the focus is unknown (a terminal pastes with
    // Ctrl+Shift+V).
    static constexpr const char* nativeCopiedNotice = "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)";
    static constexpr std::string_view nativeWindowMessage =
        "a native Wayland window has the keyboard focus, and Murmly can type into X11 windows only. "
        "Copied \u2014 press Ctrl+V to paste it (Ctrl+Shift+V in a terminal).";
    // The compositor refused the text on its clipboard: nothing was copied and no key was sent
    // (they would paste whatever the clipboard held before); the dictation is in the history.
    static constexpr const char* notCopiedNotice = "Not copied \u2014 the text is in History";
    static constexpr std::string_view notCopiedMessage =
        "a native Wayland window has the keyboard focus and the desktop did not take the text onto its clipboard (";
    // The notice the pill and the notification give for a pasteFailure with this detail.
    static const char* noticeFor(std::string_view detail);
    // The end of the pasteFailure's detail when the desktop's portal refused or failed.
    static constexpr std::string_view copiedHint = ". Copied \u2014 press Ctrl+V to paste it.";
    // Where the restore token of the portal's consent is kept (the user's keychain).
    static constexpr const char* restoreTokenService = "com.murmly.app";
    static constexpr const char* restoreTokenAccount = "remote-desktop-restore-token";

    // The detail of the pasteFailure thrown when the user kept a key held past keyReleaseLimit.
    static constexpr std::string_view keysHeldMessage =
        "a key was held down, so the paste keys were not sent. Copied \u2014 press Ctrl+V to paste it.";
    // How long the paste waits for the user to let go of every key before it gives up.
    static constexpr std::chrono::milliseconds keyReleaseLimit{2000};

    // How long the paste waits for the window manager to give the focus back to the user's
    // window when Murmly's own window has it.
    static constexpr std::chrono::milliseconds stepAsideLimit{1500};

    // Thrown instead of a pasteFailure when the user refused the desktop's consent earlier in this
    // run: the text is on the clipboard as then, the refusal was said then, and a choice the user
    // made is not an error to raise at every dictation.
    struct KeptOnClipboard : std::runtime_error {
        KeptOnClipboard() : std::runtime_error("not pasted: remote control was refused earlier; the text is on the clipboard") {}
    };

    // How a paste that threw nothing ended: the keys reached a window Murmly knows, or a native
    // Wayland window it cannot identify, which may be a terminal that does not paste on Ctrl+V
    // (Konsole, GNOME Console); the text then stays on the clipboard and the user is told how a
    // terminal pastes it. Or the portal took keys the desktop may have dropped without a word
    // (unverified: no key code for them in the current keymap): nothing is claimed, the text
    // stays on the clipboard and the user is told to paste it where it did not arrive.
    enum class Outcome { pasted, pastedIntoUnknownWindow, unverified };
    static constexpr const char* unknownWindowNotice = "Pasted with Ctrl+V \u2014 in a terminal, press Ctrl+Shift+V";
    static constexpr const char* unverifiedNotice = "Copied \u2014 press Ctrl+V if it did not paste";
    // The notice the pill gives after a paste that ended so; none after a paste into a known window.
    static const char* noticeFor(Outcome outcome);

    static constexpr std::chrono::milliseconds pasteDelay{50};
    static constexpr std::chrono::milliseconds restoreDelay{500};

    // Blocks for about 550 ms and must run off the GUI thread: the GUI thread touches the
    // clipboard and has to keep serving it to the application that pastes. Throws:
    // - MurmlyError accessibilityPermissionDenied when key events cannot be synthesised (no X11
    //   display with XTEST); the text then stays on the clipboard for the user to paste by hand;
    // - MurmlyError pasteFailure when the keyboard layout has no key for the paste keys;
    // - MurmlyError pasteFailure(unreachableFocusMessage) when no X11 window with a class has the
    //   keyboard focus (nothing focused, the focus following the pointer over the root window, or
    //   a native Wayland window, which XTEST cannot reach) and no portal keyboard serves; no key is
    //   sent and the text stays. Murmly's own window counts as none when the last window outside
    //   Murmly (PasteTarget) cannot be made active again within stepAsideLimit: the keys go to
    //   that window once it has the focus, never to Murmly;
    // - MurmlyError pasteFailure(keysHeldMessage) when a key stayed held for keyReleaseLimit: keys
    //   posted while the user holds one (a modifier, a shortcut just pressed) would become another
    //   shortcut or go to the program that grabbed it, so none is sent and the text stays;
    // - MurmlyError pasteFailure(<why> + copiedHint) when the portal keyboard was refused by the
    //   user or failed (its consent dialog unanswered for a while included); the text stays;
    // - KeptOnClipboard when the user had refused the portal keyboard at an earlier paste;
    // - CancellationError when stop is requested during a wait, also while waiting for the GUI
    //   thread (which may never get to it, e.g. at quit); the text still goes onto the clipboard
    //   when the GUI thread runs next, and nothing is restored.
    // The old contents come back only while the clipboard still holds the pasted text: a newer
    // copy by the user or another program is left alone; and only after keys known to have been
    // delivered (never after an unverified paste).
    static Outcome paste(const std::string& text, bool restoreClipboard, std::stop_token stop = {});

    // The portal keyboard the pastes into native Wayland windows use: by default one for the
    // process, made at first use, on the session bus, its restore token in the keychain. Replaced
    // by tests (null goes back to the default).
    static void usePortalKeyboard(std::shared_ptr<input::PortalKeyboard> keyboard);

    // The Wayland clipboard the pastes into native windows set, once one was made (null before):
    // what it serves must outlive Murmly (see ClipboardKeeper).
    static std::shared_ptr<input::WaylandClipboard> waylandClipboardInUse();
};

}  // namespace murmly
