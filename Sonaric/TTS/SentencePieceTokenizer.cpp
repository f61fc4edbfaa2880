#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaric {

namespace {

// Byte offsets of the scalars of a UTF-8 text, plus its end. A malformed byte counts as one scalar
// of its own, so every input still gets a segmentation attempt.
std::vector<std::size_t> scalarOffsets(std::string_view text) {
    std::vector<std::size_t> offsets;
    offsets.reserve(text.size() + 1);
    std::size_t i = 0;
    while (i < text.size()) {
        offsets.push_back(i);
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
        if (i + length > text.size()) length = 1;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) { length = 1; break; }
        }
        i += length;
    }
    offsets.push_back(text.size());
    return offsets;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(const std::vector<std::uint8_t>& modelData)
    : pieces_(SentencePieceProto::parseModel(modelData)) {
    pieceToId_.reserve(pieces_.size());
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        pieceToId_[text] = static_cast<int>(id);
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int>(scalarOffsets(text).size() - 1));
    }
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    static const std::string kSpace = "\xE2\x96\x81";  // U+2581
    std::string normalized = kSpace;
    normalized.reserve(text.size() * 3 + 3);
    for (const char c : text) {
        if (c == ' ') normalized += kSpace;
        else normalized += c;
    }
    const std::vector<std::size_t> offsets = scalarOffsets(normalized);
    const std::size_t n = offsets.size() - 1;

    constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();
    std::vector<float> best(n + 1, kMinusInfinity);
    std::vector<std::pair<int, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0.0f;
    const std::string_view whole(normalized);
    for (std::size_t s = 0; s < n; ++s) {
        if (best[s] == kMinusInfinity || std::isnan(best[s])) continue;
        const std::size_t longest = std::min(static_cast<std::size_t>(maxPieceLength_), n - s);
        for (std::size_t length = 1; length <= longest; ++length) {
            const auto found = pieceToId_.find(whole.substr(offsets[s], offsets[s + length] - offsets[s]));
            if (found == pieceToId_.end()) continue;
            const float score = pieces_[static_cast<std::size_t>(found->second)].score + best[s];
            // Strictly better only: for equal scores the earliest start (longest last piece) stays.
            if (score > best[s + length]) {
                best[s + length] = score;
                back[s + length] = {found->second, s};
            }
        }
    }

    std::vector<int> ids;
    if (best[n] != kMinusInfinity) {
        for (std::size_t position = n; position > 0; position = back[position].second) ids.push_back(back[position].first);
        std::reverse(ids.begin(), ids.end());
        return ids;
    }
    for (std::size_t s = 0; s < n; ++s) {
        const auto found = pieceToId_.find(whole.substr(offsets[s], offsets[s + 1] - offsets[s]));
        if (found != pieceToId_.end()) ids.push_back(found->second);
    }
    return ids;
}

}  // namespace sonaric
