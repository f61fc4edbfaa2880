#pragma once

#include "Platform/Tokenizers/UnigramSegmenter.hpp"

#include <cstdint>
#include <vector>

namespace tokenizers {

/// A SentencePiece model file (.model, a protocol-buffer message): its pieces and their scores
/// in id order. Training and normalisation settings in the file are not read.
class SentencePieceModel {
public:
    SentencePieceModel() = delete;

    /// The pieces of the model bytes; empty bytes hold no pieces. Throws TokenizerError
    /// (invalidFile) for bytes that are not such a message ("Invalid SentencePiece model data")
    /// and for a piece whose text is not UTF-8 ("Invalid UTF-8 in SentencePiece piece").
    static std::vector<UnigramSegmenter::Piece> read(const std::vector<std::uint8_t>& data);
};

}  // namespace tokenizers
