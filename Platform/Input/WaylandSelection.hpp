#pragma once

#include "Platform/Input/WaylandClipboard.hpp"

#include <chrono>

namespace input {

// What the clipboard of a Wayland session holds now, read through the compositor's
// clipboard-manager protocol, the one WaylandClipboard sets it through: every type the selection
// offers with its bytes, so that it can be put back after Murmly's own text was pasted. The
// program that owns the selection writes them; a read opens a connection of its own.
class WaylandSelection {
public:
    // Empty when the clipboard is empty. Throws InputError(clipboardUnavailable) when there is no
    // Wayland display or it does not offer the protocol and a seat, or when the selection's owner
    // did not hand all of it over within `limit` (a program that hangs).
    static WaylandClipboard::Contents read(std::chrono::milliseconds limit);
};

}  // namespace input
