#include "Platform/Tokenizers/SentencePieceModel.hpp"

#include "Platform/Tokenizers/SentencePieceModel.pb.h"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

#include <limits>

namespace tokenizers {

std::vector<UnigramSegmenter::Piece> SentencePieceModel::read(const std::vector<std::uint8_t>& data) {
    murmly::sentencepiece::ModelProto model;
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !model.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, "Invalid SentencePiece model data");
    }
    std::vector<UnigramSegmenter::Piece> pieces;
    pieces.reserve(static_cast<std::size_t>(model.pieces_size()));
    for (const auto& piece : model.pieces()) {
        if (!Utf8::isValid(piece.piece())) throw TokenizerError(TokenizerError::Kind::invalidFile, "Invalid UTF-8 in SentencePiece piece");
        pieces.push_back({piece.piece(), static_cast<double>(piece.score())});
    }
    return pieces;
}

}  // namespace tokenizers
