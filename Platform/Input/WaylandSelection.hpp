#pragma once

#include "Platform/Input/WaylandClipboard.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace input {

// What the clipboard of a Wayland session holds now, read through the compositor's
// clipboard-manager protocol, the one WaylandClipboard sets it through: the types the selection
// offers its content in, with their bytes, so that it can be put back after Murmly's own text was
// pasted. The program that owns the selection writes them; a read opens a connection of its own.
struct WaylandSelection {
    // The most that is kept of one clipboard, all its types together: a larger one is not read
    // whole into memory.
    static constexpr std::size_t maxKeptSize = std::size_t{64} << 20;

    // How long a type may give nothing once another one has come whole before it is left out:
    // KWin's XWayland bridge never finishes some targets of an X11 copy (xterm's USER), and a
    // paste that waits for its snapshot of the clipboard would otherwise wait out the whole limit
    // every time. A type whose bytes are still coming is read on.
    static constexpr std::chrono::milliseconds stallAfterOthers{200};

    // Asks for every content type (isContentType; at most maxContentTypes besides the text's
    // names, the rest left out as unfinished) at once and reads each for at most `limit`: a type
    // that is not whole by then is left out, and so is one whose owner handed over nothing for
    // `stall` after another type came whole (and since its own last bytes), and one whose bytes
    // would take the whole past `maxSize`; the others are kept. Empty when the clipboard is empty.
    // Throws InputError(clipboardUnreadable) when there is no Wayland display or it does not
    // offer the protocol and a seat.
    static WaylandSelection read(std::chrono::milliseconds limit, std::size_t maxSize = maxKeptSize,
                                 std::chrono::milliseconds stall = stallAfterOthers);

    // The types read whole, in the order the owner offered them, with their bytes.
    WaylandClipboard::Contents contents;
    // The types left out: not handed over whole in time (a program that hangs, or a copy too
    // slow to read within the limit), nothing handed over while the others came (stalled), or
    // too large.
    std::vector<std::string> unfinished;
    std::vector<std::string> stalled;
    std::vector<std::string> tooLarge;

    // Whether every content type offered was kept: what comes back after a paste is the whole of
    // what the user had.
    bool whole() const { return unfinished.empty() && stalled.empty() && tooLarge.empty(); }

    // The types left out and why, for a log ("text/html, STRING: not handed over in time"); empty
    // when none was.
    std::string leftOut() const;
};

}  // namespace input
