#pragma once

#include "Platform/Tokenizers/UnigramSegmenter.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace sonaric {

/// The synthesis model's tokenizer: the unigram segmentation of the text into the pieces of its
/// SentencePiece model file. No normalisation beyond turning spaces into U+2581 with one in
/// front; the model's own normaliser rules are not applied.
class SentencePieceTokenizer {
public:
    /// Throws tokenizers::TokenizerError (invalidFile) when the model bytes cannot be read.
    explicit SentencePieceTokenizer(const std::vector<std::uint8_t>& modelData);

    /// The piece ids of the text. A text that no segmentation covers falls back to one id per
    /// scalar that has a piece of its own; the others are dropped.
    std::vector<int> encode(std::string_view text) const;

    /// The pieces, their scores and the longest piece's length.
    const tokenizers::UnigramSegmenter& segmenter() const { return segmenter_; }

private:
    tokenizers::UnigramSegmenter segmenter_;
};

}  // namespace sonaric
