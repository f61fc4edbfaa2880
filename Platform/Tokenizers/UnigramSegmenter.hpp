#pragma once

#include "Platform/Tokenizers/PieceVocabulary.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

/// The unigram model's segmentation: the split of a text into pieces whose scores (log
/// probabilities) add up highest, found by Viterbi over the text's Unicode scalars. Both
/// SentencePiece-style tokenizer.json files and SentencePiece model files feed it.
class UnigramSegmenter {
public:
    /// The arithmetic the path scores are summed in. Where two segmentations tie in exact
    /// arithmetic, the rounding decides which one wins, so a model is segmented in the precision
    /// its reference encoder uses: SentencePiece model files keep 32-bit scores and are summed in
    /// them; tokenizer.json unigram models keep and sum 64-bit ones.
    enum class Arithmetic { single, double_ };

    struct Piece {
        std::string text;
        double score = 0.0;
    };
    /// One piece of a segmentation: bytes [begin, end) of the text, and the piece's id, or -1
    /// for one scalar that no piece covers.
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::int32_t id = -1;
        bool operator==(const Span&) const = default;
    };

    UnigramSegmenter() = default;
    /// Pieces in id order (the first has id 0).
    explicit UnigramSegmenter(const std::vector<Piece>& pieces, Arithmetic arithmetic = Arithmetic::double_);

    /// The best segmentation of `text`. Among equal scores the one whose last piece starts
    /// earliest wins, position by position. With `unknownScore`, a scalar that no piece covers
    /// may stand alone at that score (id -1), so every text has a segmentation; without, a text
    /// that the pieces cannot cover whole has none.
    std::optional<std::vector<Span>> segment(std::string_view text, std::optional<double> unknownScore) const;

    const PieceVocabulary& vocabulary() const { return vocabulary_; }
    /// The score of a piece id in [0, pieceCount()).
    double score(std::int32_t id) const { return scores_[static_cast<std::size_t>(id)]; }
    std::size_t pieceCount() const { return scores_.size(); }
    /// The length of the longest piece, in scalars.
    std::size_t longestPiece() const { return longestPiece_; }
    Arithmetic arithmetic() const { return arithmetic_; }

    /// Byte offsets of the scalars of a UTF-8 text, then its length. A byte that does not start
    /// a well-formed sequence counts as one scalar of its own, so every text can be segmented.
    static std::vector<std::size_t> scalarOffsets(std::string_view text);

private:
    template <typename Score>
    std::optional<std::vector<Span>> segmentIn(std::string_view text, std::optional<double> unknownScore) const;

    PieceVocabulary vocabulary_;
    std::vector<double> scores_;
    std::size_t longestPiece_ = 0;
    Arithmetic arithmetic_ = Arithmetic::double_;
};

}  // namespace tokenizers
