#include "Platform/Tokenizers/SentencePieceModel.hpp"

#include "Platform/Tokenizers/SentencePieceModel.pb.h"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/Utf8.hpp"

#include <google/protobuf/unknown_field_set.h>

#include <limits>

namespace tokenizers {

namespace {

/// Groups are a retired protobuf encoding that no SentencePiece writer produces; where the
/// reader looks (the model and its pieces) one marks a file that is not a model.
bool holdsGroup(const google::protobuf::Message& message) {
    const auto& unknown = message.GetReflection()->GetUnknownFields(message);
    for (int i = 0; i < unknown.field_count(); ++i) {
        if (unknown.field(i).type() == google::protobuf::UnknownField::TYPE_GROUP) return true;
    }
    return false;
}

}  // namespace

std::vector<UnigramSegmenter::Piece> SentencePieceModel::read(const std::vector<std::uint8_t>& data) {
    murmly::sentencepiece::ModelProto model;
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
        !model.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        throw TokenizerError(TokenizerError::Kind::invalidFile, "Invalid SentencePiece model data");
    }
    bool groups = holdsGroup(model);
    for (const auto& piece : model.pieces()) groups = groups || holdsGroup(piece);
    if (groups) throw TokenizerError(TokenizerError::Kind::invalidFile, "Invalid SentencePiece model data");
    std::vector<UnigramSegmenter::Piece> pieces;
    pieces.reserve(static_cast<std::size_t>(model.pieces_size()));
    for (const auto& piece : model.pieces()) {
        if (!Utf8::isValid(piece.piece())) throw TokenizerError(TokenizerError::Kind::invalidFile, "Invalid UTF-8 in SentencePiece piece");
        pieces.push_back({piece.piece(), static_cast<double>(piece.score())});
    }
    return pieces;
}

UnigramSegmenter SentencePieceModel::segmenter(const std::vector<std::uint8_t>& data) {
    return UnigramSegmenter(read(data), UnigramSegmenter::Arithmetic::single);
}

}  // namespace tokenizers
