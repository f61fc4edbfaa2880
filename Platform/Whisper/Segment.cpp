#include "Platform/Whisper/Segment.hpp"

#include <algorithm>

namespace whisper {

std::vector<Segment> Segment::fromTokens(const Vocabulary& vocabulary, const std::vector<int>& tokens, int seek,
                                         int seekDelta, bool singleSegment) {
    std::vector<Segment> segments;
    const int beg = vocabulary.timestampBegin();
    Segment current;
    current.t0 = seek;
    for (int token : tokens) {
        if (token < vocabulary.eot()) {
            current.text += vocabulary.bytes(token);
            current.tokens.push_back(token);
            continue;
        }
        if (token < beg || singleSegment) {
            continue;
        }
        const long time = seek + 2L * (token - beg);
        if (current.text.empty()) {
            current.t0 = time;  // a timestamp before any text opens the next segment
            current.tokens.clear();
            continue;
        }
        if (token > beg) {
            current.t1 = time;
            segments.push_back(std::move(current));
            current = Segment{};
            current.t0 = time;
        }
    }
    if (!current.text.empty()) {
        current.t1 = seek + seekDelta;
        segments.push_back(std::move(current));
    }
    return segments;
}

int Segment::advance(const Vocabulary& vocabulary, const std::vector<int>& tokens, int seek, int seekDelta,
                     int seekEnd) {
    const int beg = vocabulary.timestampBegin();
    const std::size_t n = tokens.size();
    if (n >= 2 && tokens[n - 2] < beg && tokens[n - 1] > beg) {
        return std::min(seekEnd - seek, 3000);
    }
    return seekDelta;
}

}  // namespace whisper
