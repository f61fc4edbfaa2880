#pragma once

#include "Platform/Hotkeys/Shortcut.hpp"

#include <string_view>

namespace murmly {

// The keys that make a window paste. Terminals keep Ctrl+V for the program running in them (it is
// "insert the next key literally" in a shell), so they paste with Ctrl+Shift+V; xterm and rxvt do
// nothing on Ctrl+Shift+V by default and paste the primary selection on Shift+Insert.
enum class PasteKeys { controlV, controlShiftV, shiftInsert };

// Chosen by the focused window's WM_CLASS, instance or class name, ignoring case. Programs not in
// the table paste with Ctrl+V.
PasteKeys pasteKeysFor(std::string_view instanceName, std::string_view className);

// The combination the keys are: the key, and the modifiers held with it.
hotkeys::Shortcut shortcutOf(PasteKeys keys);
// Whether Murmly pastes with this combination into some window. Grabbed as a global shortcut, it
// would take Murmly's own paste keys, and the dictation would never arrive.
bool isPasteShortcut(const hotkeys::Shortcut& shortcut);

}  // namespace murmly
