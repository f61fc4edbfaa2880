#pragma once

#include "Platform/Hotkeys/Shortcut.hpp"

#include <optional>
#include <string_view>

namespace input {
class KeyTable;
}

namespace murmly {

// The keys that make a window paste. Terminals keep Ctrl+V for the program running in them (it is
// "insert the next key literally" in a shell), so they paste with Ctrl+Shift+V; xterm and rxvt do
// nothing on Ctrl+Shift+V by default and paste the primary selection on Shift+Insert.
enum class PasteKeys { controlV, controlShiftV, shiftInsert };

// Chosen by the focused window's WM_CLASS, instance or class name, ignoring case. Programs not in
// the table paste with Ctrl+V.
PasteKeys pasteKeysFor(std::string_view instanceName, std::string_view className);
// The same where the table knows the program; none for any other (which gets Ctrl+V, and may
// still be a terminal the table does not name).
std::optional<PasteKeys> knownPasteKeysFor(std::string_view instanceName, std::string_view className);

// The combination the keys are: the key, and the modifiers held with it.
hotkeys::Shortcut shortcutOf(PasteKeys keys);
// The combination Murmly pastes with into some window that `shortcut` would take as a global
// shortcut, if any: its own paste keys would go to the shortcut, and the dictation would never
// arrive. Shortcuts and key presses take keys, not symbols: on the keyboard `keys`, a shortcut
// takes a paste combination when it holds the same modifiers on a key the paste may press in some
// layout (Ctrl+Cyrillic_em is Ctrl+V with "us,ru"). Without a table, by the symbol alone.
std::optional<hotkeys::Shortcut> pasteShortcutTakenBy(const hotkeys::Shortcut& shortcut, const input::KeyTable* keys);

}  // namespace murmly
