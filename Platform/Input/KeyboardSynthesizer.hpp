#pragma once

#include <memory>
#include <string>
#include <vector>

namespace input {

// Posts synthesised key events to whatever window has the keyboard focus, through XTEST. The
// events join the real keyboard's state, so modifiers the user still holds (the Alt of a global
// shortcut) would turn Ctrl+V into Ctrl+Alt+V: they are released first.
class KeyboardSynthesizer {
public:
    // Opens the named X display ($DISPLAY when empty). Throws InputError when there is none or it
    // lacks XTEST.
    explicit KeyboardSynthesizer(const std::string& displayName = {});
    ~KeyboardSynthesizer();
    KeyboardSynthesizer(const KeyboardSynthesizer&) = delete;
    KeyboardSynthesizer& operator=(const KeyboardSynthesizer&) = delete;

    // Whether the user holds any key down now: a modifier would change the keys posted, and a
    // shortcut's key held under a grab sends them to the grabbing program instead of the window.
    bool keysHeld();

    // Releases every held modifier key, then presses and releases Ctrl+V with the key that gives
    // "v" in the active layout. Throws InputError(keyUnavailable) when no key gives it.
    void postPaste();

    // Releases every held modifier key, then presses the modifiers in order, taps the key and
    // releases the modifiers. Symbols are X keysyms (XK_...). Throws InputError(keyUnavailable)
    // when the layout has no key for one of them.
    void postKeys(const std::vector<unsigned long>& modifiers, unsigned long key);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace input
