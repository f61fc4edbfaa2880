#pragma once

#include <string_view>

namespace murmly {

// The keys that make a window paste. Terminals keep Ctrl+V for the program running in them (it is
// "insert the next key literally" in a shell), so they paste with Ctrl+Shift+V; xterm and rxvt do
// nothing on Ctrl+Shift+V by default and paste the primary selection on Shift+Insert.
enum class PasteKeys { controlV, controlShiftV, shiftInsert };

// Chosen by the focused window's WM_CLASS, instance or class name, ignoring case. Programs not in
// the table paste with Ctrl+V.
PasteKeys pasteKeysFor(std::string_view instanceName, std::string_view className);

}  // namespace murmly
