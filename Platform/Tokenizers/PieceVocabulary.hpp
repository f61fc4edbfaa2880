#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

/// Word pieces by id, as SentencePiece-style vocabularies write them: "▁" (U+2581) marks the
/// start of a word. Finds the piece of an id and the id of a piece, and turns ids back into
/// text. The recognisers' vocabularies, the keyword spotter's and the synthesis model's pieces
/// are all of this kind.
class PieceVocabulary {
public:
    /// The word-start mark, U+2581 in UTF-8.
    static constexpr std::string_view wordMarker = "\xE2\x96\x81";
    /// Pieces by id; ids may be sparse.
    using Pieces = std::unordered_map<std::int64_t, std::string>;

    PieceVocabulary() = default;
    explicit PieceVocabulary(Pieces pieces);
    /// Pieces in id order (the first has id 0).
    explicit PieceVocabulary(const std::vector<std::string>& pieces);

    /// The piece of an id; nullptr when the vocabulary has none.
    const std::string* piece(std::int64_t id) const;
    /// The id of a piece; a piece given under several ids is found under the highest.
    std::optional<std::int64_t> id(std::string_view piece) const;
    const Pieces& pieces() const { return pieces_; }
    std::size_t size() const { return pieces_.size(); }

    /// The pieces of the known ids joined, word marks turned into spaces, and spaces and tabs
    /// trimmed from both ends; unknown ids are skipped.
    std::string decode(const std::vector<int>& ids) const;

    /// `piece` with every word mark turned into a space.
    static std::string spaced(std::string_view piece);
    /// `text` without the spaces and tabs at either end.
    static std::string trimmed(std::string_view text);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
    };

    Pieces pieces_;
    /// Looked up by views into the text being segmented, without a copy each.
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> ids_;
};

}  // namespace tokenizers
