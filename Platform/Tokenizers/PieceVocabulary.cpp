#include "Platform/Tokenizers/PieceVocabulary.hpp"

namespace tokenizers {

PieceVocabulary::PieceVocabulary(Pieces pieces) : pieces_(std::move(pieces)) {
    ids_.reserve(pieces_.size());
    for (const auto& [id, piece] : pieces_) {
        auto [entry, added] = ids_.emplace(piece, id);
        if (!added && id > entry->second) entry->second = id;
    }
}

PieceVocabulary::PieceVocabulary(const std::vector<std::string>& pieces) {
    pieces_.reserve(pieces.size());
    ids_.reserve(pieces.size());
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        pieces_.emplace(static_cast<std::int64_t>(id), pieces[id]);
        ids_[pieces[id]] = static_cast<std::int64_t>(id);
    }
}

const std::string* PieceVocabulary::piece(std::int64_t id) const {
    const auto found = pieces_.find(id);
    return found == pieces_.end() ? nullptr : &found->second;
}

std::optional<std::int64_t> PieceVocabulary::id(std::string_view piece) const {
    const auto found = ids_.find(piece);
    if (found == ids_.end()) return std::nullopt;
    return found->second;
}

std::string PieceVocabulary::decode(const std::vector<int>& ids) const {
    std::string joined;
    for (const int id : ids) {
        if (const std::string* text = piece(id)) joined += *text;
    }
    return trimmed(spaced(joined));
}

std::string PieceVocabulary::spaced(std::string_view piece) {
    std::string text;
    text.reserve(piece.size());
    for (std::size_t k = 0; k < piece.size();) {
        if (piece.compare(k, wordMarker.size(), wordMarker) == 0) {
            text += ' ';
            k += wordMarker.size();
        } else {
            text += piece[k++];
        }
    }
    return text;
}

std::string PieceVocabulary::trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace tokenizers
