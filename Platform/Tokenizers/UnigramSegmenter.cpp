#include "Platform/Tokenizers/UnigramSegmenter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tokenizers {

namespace {

std::vector<std::string> textsOf(const std::vector<UnigramSegmenter::Piece>& pieces) {
    std::vector<std::string> texts;
    texts.reserve(pieces.size());
    for (const auto& piece : pieces) texts.push_back(piece.text);
    return texts;
}

}  // namespace

UnigramSegmenter::UnigramSegmenter(const std::vector<Piece>& pieces, Arithmetic arithmetic)
    : vocabulary_(textsOf(pieces)), arithmetic_(arithmetic) {
    scores_.reserve(pieces.size());
    for (const auto& piece : pieces) {
        scores_.push_back(piece.score);
        longestPiece_ = std::max(longestPiece_, scalarOffsets(piece.text).size() - 1);
    }
}

std::vector<std::size_t> UnigramSegmenter::scalarOffsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        offsets.push_back(i);
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        if (i + length > text.size()) length = 1;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        i += length;
    }
    offsets.push_back(text.size());
    return offsets;
}

std::optional<std::vector<UnigramSegmenter::Span>> UnigramSegmenter::segment(std::string_view text,
                                                                             std::optional<double> unknownScore) const {
    return arithmetic_ == Arithmetic::single ? segmentIn<float>(text, unknownScore) : segmentIn<double>(text, unknownScore);
}

template <typename Score>
std::optional<std::vector<UnigramSegmenter::Span>> UnigramSegmenter::segmentIn(std::string_view text,
                                                                               std::optional<double> unknownScore) const {
    const std::vector<std::size_t> offsets = scalarOffsets(text);
    const std::size_t n = offsets.size() - 1;
    constexpr Score none = -std::numeric_limits<Score>::infinity();
    const std::optional<Score> unknown = unknownScore ? std::optional<Score>(static_cast<Score>(*unknownScore)) : std::nullopt;
    // best[k]: the best score of the first k scalars; back[k]: where the last piece of that
    // segmentation starts (in scalars) and its id.
    std::vector<Score> best(n + 1, none);
    std::vector<std::pair<std::size_t, std::int32_t>> back(n + 1, {0, -1});
    best[0] = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (best[s] == none || std::isnan(best[s])) continue;
        const std::size_t longest = std::min(longestPiece_, n - s);
        for (std::size_t length = 1; length <= longest; ++length) {
            const auto id = vocabulary_.id(text.substr(offsets[s], offsets[s + length] - offsets[s]));
            if (!id) continue;
            // Every addition is rounded to Score: summing wider and rounding once would break ties
            // the other way than the model's own encoder.
            const Score score = best[s] + static_cast<Score>(scores_[static_cast<std::size_t>(*id)]);
            // Strictly better only: for equal scores the earliest start (longest last piece) stays.
            if (score > best[s + length]) {
                best[s + length] = score;
                back[s + length] = {s, static_cast<std::int32_t>(*id)};
            }
        }
        if (unknown && static_cast<Score>(best[s] + *unknown) > best[s + 1]) {
            best[s + 1] = best[s] + *unknown;
            back[s + 1] = {s, -1};
        }
    }
    if (best[n] == none) return std::nullopt;
    std::vector<Span> spans;
    for (std::size_t k = n; k > 0; k = back[k].first) spans.push_back({offsets[back[k].first], offsets[k], back[k].second});
    std::reverse(spans.begin(), spans.end());
    return spans;
}

}  // namespace tokenizers
