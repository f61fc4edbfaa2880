#pragma once

#include "Platform/Input/WaylandClipboard.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace input {

// What an X11 selection (the clipboard, or the primary selection) holds now, read as another
// program reads it, on a connection of its own: the content types its owner offers
// (isContentType), with their bytes, so that they can be put back after Murmly's own text was
// pasted. Reading never needs the GUI thread of this process, except to serve a selection this
// process owns itself.
struct X11Selection {
    enum class Which { clipboard, primary };

    // The most types of one selection asked for; the text types (textTypes) are asked for
    // wherever the owner lists them. Programs list a few dozen at most: a list of thousands is a
    // broken or hostile owner's, and asking for each would hold the read far past its limit.
    static constexpr std::size_t maxTypes = 256;

    // Asks the owner for its types, then for every content type at once, each taken in one piece
    // or incrementally (INCR), except that the text is asked for under one of its names first
    // (the first of textTypes listed) and under the others once it came: a program offers the
    // same text under up to six names, which would otherwise all be handed over at once, each as
    // slowly as all of them. Bytes the same as those of a type read before are kept once, and
    // count once against `maxSize` (aliases). A type is left out (unfinished) when it is not whole
    // within `limit` of the start, or within `grace` of the moment every other type was whole: one
    // type that stalls costs the others little; so are the types past maxTypes. A type whose bytes
    // would take the whole past `maxSize` is left out too (tooLarge); a type the owner refuses or
    // gives empty is simply not there. Empty when nothing owns the selection. Throws
    // InputError(displayUnavailable) when there is no X display.
    static X11Selection read(Which which, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                             std::size_t maxSize);

    // The types read whole, in the order the owner listed them, with their bytes; a type whose
    // bytes are those of a type before it is under aliases instead.
    WaylandClipboard::Contents contents;
    // Types read whole whose bytes are those of a type in contents: (the type, that type).
    std::vector<std::pair<std::string, std::string>> aliases;
    // The types left out: not handed over whole in time (the list of types included, and the
    // types past maxTypes, as one entry), or too large.
    std::vector<std::string> unfinished;
    std::vector<std::string> tooLarge;

    // Whether anything was left out.
    bool whole() const { return unfinished.empty() && tooLarge.empty(); }
    // The types left out and why, for a log; empty when none was.
    std::string leftOut() const;
};

}  // namespace input
