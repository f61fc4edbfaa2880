#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonaric {

/// Just enough of the SentencePiece model's protocol-buffer encoding to get the vocabulary:
/// the repeated piece field (1) of the model message with each piece's text (1) and score (2).
/// Everything else (trainer and normaliser settings, piece types) is skipped by wire type.
class SentencePieceProto {
public:
    SentencePieceProto() = delete;

    struct Piece {
        std::string piece;
        float score = 0.0f;
        bool operator==(const Piece&) const = default;
    };

    /// The reader's failures. `invalidData`: a wire type we do not accept (3, 4, 6, 7) or a
    /// varint longer than 10 bytes. `unexpectedEnd`: a read that runs past the data or the
    /// enclosing message. `invalidUtf8`: a piece text that is not UTF-8.
    class ParseError : public std::runtime_error {
    public:
        enum class Case { invalidData, unexpectedEnd, invalidUtf8 };
        explicit ParseError(Case errorCase);
        Case errorCase() const noexcept { return case_; }
        bool operator==(const ParseError& other) const noexcept { return case_ == other.case_; }

    private:
        Case case_;
    };

    /// The pieces of a whole model message, in file order (index = id). Empty data: no pieces.
    static std::vector<Piece> parseModel(const std::vector<std::uint8_t>& data);
    /// One piece sub-message occupying [from, to) of `data`.
    static Piece parsePiece(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to);
    /// One base-128 varint at `position`, which it advances; never reads at or past `end`.
    static std::uint64_t readVarint(const std::vector<std::uint8_t>& data, std::size_t end, std::size_t& position);
};

}  // namespace sonaric
