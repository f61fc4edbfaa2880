#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hotkeys {

// A key combination: one key, named by its X keysym, and the modifiers held with it. Written as
// text the way users read it, modifiers first: "Alt+D", "Ctrl+Shift+F5", "Alt+Space".
struct Shortcut {
    enum Modifier : unsigned { shift = 1u << 0, control = 1u << 1, alt = 1u << 2, super = 1u << 3 };

    unsigned long keysym = 0;
    unsigned modifiers = 0;

    std::string toString() const;
    // Parses the text form; none when a part names no modifier or key, or the key is missing.
    static std::optional<Shortcut> fromString(std::string_view text);

    // Whether the combination may be taken from every program: Ctrl, Alt or Super with any key,
    // or Shift with a key that types nothing (a function key, Pause, a media key). Shift with a
    // letter or a plain key would steal what users type.
    bool leavesTypingAlone() const;
    // Whether the combination is typing itself: no Ctrl, Alt or Super, and a key that types (a
    // letter, a sign, Space, Return, an arrow), with Shift or without. Grabbed, it takes those
    // keys from every program. (A key alone that types nothing, F5, is not typing.)
    bool isTyping() const;
    // Whether the key alone types nothing in a text field.
    static bool typesNothing(unsigned long keysym);

    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

}  // namespace hotkeys
