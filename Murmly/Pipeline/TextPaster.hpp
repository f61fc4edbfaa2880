#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace murmly {

// Puts a text where the user's cursor is: writes it to the clipboard, makes the focused
// application paste it with synthesised keys (Ctrl+V, or what a terminal uses, see PasteKeys),
// and afterwards puts back what the clipboard held before.
class TextPaster {
public:
    // What the user is told when the text could not be pasted and waits on the clipboard.
    static constexpr const char* copiedNotice = "Copied \u2014 press Ctrl+V";
    // The detail of the pasteFailure thrown when no window that our keys can reach has the focus.
    static constexpr std::string_view unreachableFocusMessage =
        "no window Murmly can type into has the keyboard focus. Copied \u2014 press Ctrl+V to paste it.";

    static constexpr std::chrono::milliseconds pasteDelay{50};
    static constexpr std::chrono::milliseconds restoreDelay{500};

    // Blocks for about 550 ms and must run off the GUI thread: the GUI thread touches the
    // clipboard and has to keep serving it to the application that pastes. Throws:
    // - MurmlyError accessibilityPermissionDenied when key events cannot be synthesised (no X11
    //   display with XTEST); the text then stays on the clipboard for the user to paste by hand;
    // - MurmlyError pasteFailure when the keyboard layout has no key for the paste keys;
    // - MurmlyError pasteFailure(unreachableFocusMessage) when no X11 window with a class has the
    //   keyboard focus (nothing focused, the focus following the pointer over the root window, or
    //   a native Wayland window, which XTEST cannot reach); no key is sent and the text stays;
    // - CancellationError when stop is requested during a wait, also while waiting for the GUI
    //   thread (which may never get to it, e.g. at quit); the text still goes onto the clipboard
    //   when the GUI thread runs next, and nothing is restored.
    // The old contents come back only while the clipboard still holds the pasted text: a newer
    // copy by the user or another program is left alone.
    static void paste(const std::string& text, bool restoreClipboard, std::stop_token stop = {});
};

}  // namespace murmly
