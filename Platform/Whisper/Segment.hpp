#pragma once

#include "Platform/Whisper/Vocabulary.hpp"

#include <string>
#include <vector>

namespace whisper {

/// A piece of the transcript with its start and end in 10 ms units from the start of the audio.
struct Segment {
    long t0 = 0;
    long t1 = 0;
    std::string text;
    std::vector<int> tokens;

    /// Cuts a window's kept tokens into segments at timestamp tokens. Text after the last
    /// timestamp becomes a segment that ends at seek + seekDelta. With `singleSegment` the whole
    /// window's text is one segment.
    static std::vector<Segment> fromTokens(const Vocabulary& vocabulary, const std::vector<int>& tokens, int seek,
                                           int seekDelta, bool singleSegment);

    /// How far the window moves on: to the last timestamp, or over the whole window when the
    /// tokens end in "text, timestamp" (the speech ended inside the window).
    static int advance(const Vocabulary& vocabulary, const std::vector<int>& tokens, int seek, int seekDelta,
                       int seekEnd);
};

}  // namespace whisper
