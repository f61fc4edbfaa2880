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
    /// (invalidFile) for bytes that are not such a message ("Invalid SentencePiece model data"),
    /// also for a group field (wire types 3 and 4) at the top level or inside a piece, and for a
    /// piece whose text is not UTF-8 ("Invalid UTF-8 in SentencePiece piece").
    static std::vector<UnigramSegmenter::Piece> read(const std::vector<std::uint8_t>& data);
    /// The segmenter of the model bytes (errors as `read`). The file keeps 32-bit scores, and
    /// its paths are summed in 32 bits, as the model's own encoder sums them.
    static UnigramSegmenter segmenter(const std::vector<std::uint8_t>& data);
};

}  // namespace tokenizers
