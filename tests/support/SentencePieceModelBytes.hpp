#pragma once

// SentencePiece model files written byte by byte in the protocol-buffer wire format, so that
// tests can give the reader well-formed and damaged models alike.

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

inline void appendVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void appendLengthField(Bytes& out, int field, const Bytes& body) {
    appendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

/// One piece message: text (1), score (2) and a piece kind (3) that readers skip.
inline Bytes pieceMessage(const std::string& text, float score) {
    Bytes body;
    appendLengthField(body, 1, Bytes(text.begin(), text.end()));
    body.push_back(2 << 3 | 5);
    std::uint8_t raw[4];
    std::memcpy(raw, &score, 4);
    body.insert(body.end(), raw, raw + 4);
    body.push_back(3 << 3 | 0);
    body.push_back(1);
    return body;
}

/// A model of the pieces in id order, followed by a settings message (field 2) readers skip.
inline Bytes sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
    Bytes out;
    for (const auto& [text, score] : pieces) appendLengthField(out, 1, pieceMessage(text, score));
    appendLengthField(out, 2, {0x08, 0x01});
    return out;
}

}  // namespace testsupport
