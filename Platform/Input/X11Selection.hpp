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

    // Asks the owner for its types, then for every content type at once (at most
    // maxContentTypes besides the text's), each taken in one piece or incrementally (INCR),
    // except that the text is asked for under one of its names first (the first of textTypes it
    // lists) and under its other names once that came: a program offers one text under up to six
    // names, which handed over all at once would each come as slowly as all of them. Bytes of the
    // other names count against `maxSize` only where they differ from the text's, and a type
    // whose bytes are those of a type kept before is kept once (aliases). A type is left out
    // (unfinished) when it is not whole within `limit` of the start, or within `grace` of the
    // moment every other type was whole (one type that stalls costs the others little), and so
    // are the types listed past the bound. A type whose bytes would take the whole past `maxSize`
    // is left out too (tooLarge); a type the owner refuses or gives empty is simply not there.
    // Empty when nothing owns the selection. Throws InputError(displayUnavailable) when there is
    // no X display.
    static X11Selection read(Which which, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                             std::size_t maxSize);

    // The types read whole, in the order the owner listed them, with their bytes; a type whose
    // bytes are those of a type before it is under aliases instead.
    WaylandClipboard::Contents contents;
    // Types read whole whose bytes are those of a type in contents: (the type, that type).
    std::vector<std::pair<std::string, std::string>> aliases;
    // The types left out: not handed over whole in time (the list of types included, and the
    // types past maxContentTypes, as one entry), or too large.
    std::vector<std::string> unfinished;
    std::vector<std::string> tooLarge;

    // Whether anything was left out.
    bool whole() const { return unfinished.empty() && tooLarge.empty(); }
    // The types left out and why, for a log; empty when none was.
    std::string leftOut() const;
};

}  // namespace input
