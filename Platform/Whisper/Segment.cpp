#include "Platform/Whisper/Segment.hpp"

#include <algorithm>
#include <cstdint>

namespace whisper {

namespace {

// Tokens are byte strings, so a character can be split between two segments. Each segment's
// text leaves as valid UTF-8: every malformed or cut-off sequence becomes U+FFFD.
std::string validUtf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t length = 0;
        std::uint32_t minimum = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            minimum = 0x80;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            minimum = 0x800;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            minimum = 0x10000;
        }
        bool ok = length > 0 && i + length <= n;
        std::uint32_t code = length == 2 ? (c & 0x1fu) : length == 3 ? (c & 0x0fu) : (c & 0x07u);
        for (std::size_t k = 1; ok && k < length; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) {
                ok = false;
            } else {
                code = (code << 6) | (p[i + k] & 0x3fu);
            }
        }
        ok = ok && code >= minimum && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
        if (ok) {
            out.append(bytes, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            while (i < n && (p[i] & 0xc0) == 0x80) {
                ++i;  // the rest of the broken sequence
            }
        }
    }
    return out;
}

}  // namespace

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
            current.text = validUtf8(current.text);
            segments.push_back(std::move(current));
            current = Segment{};
            current.t0 = time;
        }
    }
    if (!current.text.empty()) {
        current.t1 = seek + seekDelta;
        current.text = validUtf8(current.text);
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
