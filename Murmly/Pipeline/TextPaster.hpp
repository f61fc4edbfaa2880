#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace murmly {

// Puts a text where the user's cursor is: writes it to the clipboard, makes the focused
// application paste it with a synthesised Ctrl+V, and afterwards puts back what the clipboard
// held before.
class TextPaster {
public:
    static constexpr std::chrono::milliseconds pasteDelay{50};
    static constexpr std::chrono::milliseconds restoreDelay{500};

    // Blocks for about 550 ms and must run off the GUI thread: the GUI thread touches the
    // clipboard and has to keep serving it to the application that pastes. Throws:
    // - MurmlyError accessibilityPermissionDenied when key events cannot be synthesised (no X11
    //   display with XTEST); the text then stays on the clipboard for the user to paste by hand;
    // - MurmlyError pasteFailure when the keyboard layout has no key for Ctrl+V;
    // - CancellationError when stop is requested during a wait, also while waiting for the GUI
    //   thread (which may never get to it, e.g. at quit); the text still goes onto the clipboard
    //   when the GUI thread runs next, and nothing is restored.
    // The old contents come back only while the clipboard still holds the pasted text: a newer
    // copy by the user or another program is left alone.
    static void paste(const std::string& text, bool restoreClipboard, std::stop_token stop = {});
};

}  // namespace murmly
