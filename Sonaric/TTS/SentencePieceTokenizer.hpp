#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Sonaric/TTS/SentencePieceProto.hpp"

namespace sonaric {

/// A unigram tokenizer over a SentencePiece model: the highest-scoring segmentation of the text
/// into the model's pieces (Viterbi over Unicode scalars). No normalisation beyond turning spaces
/// into U+2581 with one in front; the model's own normaliser rules are not applied.
class SentencePieceTokenizer {
public:
    /// Piece texts are looked up by views into the text being encoded, without a copy each.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };
    using PieceMap = std::unordered_map<std::string, int, TextHash, std::equal_to<>>;

    /// Throws `SentencePieceProto::ParseError` when the model bytes cannot be read.
    explicit SentencePieceTokenizer(const std::vector<std::uint8_t>& modelData);

    /// The piece ids of the text. A text that no segmentation covers falls back to one id per
    /// scalar that has a piece of its own; the others are dropped.
    std::vector<int> encode(std::string_view text) const;

    const std::vector<SentencePieceProto::Piece>& pieces() const { return pieces_; }
    const PieceMap& pieceToId() const { return pieceToId_; }
    int maxPieceLength() const { return maxPieceLength_; }

private:
    std::vector<SentencePieceProto::Piece> pieces_;
    PieceMap pieceToId_;
    int maxPieceLength_ = 0;
};

}  // namespace sonaric
