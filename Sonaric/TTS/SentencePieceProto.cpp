#include "Sonaric/TTS/SentencePieceProto.hpp"

#include <algorithm>
#include <cstring>

namespace sonaric {

namespace {

const char* parseErrorText(SentencePieceProto::ParseError::Case errorCase) {
    switch (errorCase) {
    case SentencePieceProto::ParseError::Case::invalidData: return "Invalid SentencePiece model data";
    case SentencePieceProto::ParseError::Case::unexpectedEnd: return "Unexpected end of SentencePiece model data";
    case SentencePieceProto::ParseError::Case::invalidUtf8: return "Invalid UTF-8 in SentencePiece piece";
    }
    return "SentencePiece model error";
}

using Case = SentencePieceProto::ParseError::Case;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const std::uint8_t* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t scalar = 0;
        if (lead < 0x80) { ++i; continue; }
        if ((lead & 0xE0) == 0xC0) { length = 2; scalar = lead & 0x1F; }
        else if ((lead & 0xF0) == 0xE0) { length = 3; scalar = lead & 0x0F; }
        else if ((lead & 0xF8) == 0xF0) { length = 4; scalar = lead & 0x07; }
        else return false;
        if (count - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        }
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Advances past a field of the given wire type that is not wanted; `length` fields return
// their byte range through the out parameters.
void skipField(const std::vector<std::uint8_t>& data, std::size_t end, std::size_t& position, std::uint64_t wireType,
               std::size_t* fieldStart = nullptr, std::size_t* fieldEnd = nullptr) {
    auto skip = [&](std::uint64_t count) {
        if (count > end - position) throw SentencePieceProto::ParseError(Case::unexpectedEnd);
        position += static_cast<std::size_t>(count);
    };
    switch (wireType) {
    case 0: SentencePieceProto::readVarint(data, end, position); return;
    case 1: skip(8); return;
    case 5: skip(4); return;
    case 2: {
        const std::uint64_t length = SentencePieceProto::readVarint(data, end, position);
        const std::size_t start = position;
        skip(length);
        if (fieldStart) *fieldStart = start;
        if (fieldEnd) *fieldEnd = position;
        return;
    }
    default: throw SentencePieceProto::ParseError(Case::invalidData);
    }
}

}  // namespace

SentencePieceProto::ParseError::ParseError(Case errorCase) : std::runtime_error(parseErrorText(errorCase)), case_(errorCase) {}

std::uint64_t SentencePieceProto::readVarint(const std::vector<std::uint8_t>& data, std::size_t end, std::size_t& position) {
    end = std::min(end, data.size());
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (position >= end) throw ParseError(Case::unexpectedEnd);
        const std::uint8_t byte = data[position++];
        if (k == 9) {
            if (byte & 0x80) throw ParseError(Case::invalidData);
            return value | (static_cast<std::uint64_t>(byte & 0x01) << 63);
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

SentencePieceProto::Piece SentencePieceProto::parsePiece(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t to) {
    Piece piece;
    std::size_t position = from;
    to = std::min(to, data.size());
    while (position < to) {
        const std::uint64_t tag = readVarint(data, to, position);
        const std::uint64_t wireType = tag & 7;
        const std::uint64_t field = tag >> 3;
        if (field == 1 && wireType == 2) {
            std::size_t start = 0;
            std::size_t stop = 0;
            skipField(data, to, position, wireType, &start, &stop);
            if (!isValidUtf8(data.data() + start, stop - start)) throw ParseError(Case::invalidUtf8);
            piece.piece.assign(reinterpret_cast<const char*>(data.data() + start), stop - start);
        } else if (field == 2 && wireType == 5) {
            if (to - position < 4) throw ParseError(Case::unexpectedEnd);
            const std::uint32_t bits = static_cast<std::uint32_t>(data[position]) | static_cast<std::uint32_t>(data[position + 1]) << 8 |
                                       static_cast<std::uint32_t>(data[position + 2]) << 16 |
                                       static_cast<std::uint32_t>(data[position + 3]) << 24;
            std::memcpy(&piece.score, &bits, sizeof bits);
            position += 4;
        } else {
            skipField(data, to, position, wireType);
        }
    }
    return piece;
}

std::vector<SentencePieceProto::Piece> SentencePieceProto::parseModel(const std::vector<std::uint8_t>& data) {
    std::vector<Piece> pieces;
    std::size_t position = 0;
    const std::size_t end = data.size();
    while (position < end) {
        const std::uint64_t tag = readVarint(data, end, position);
        const std::uint64_t wireType = tag & 7;
        std::size_t start = 0;
        std::size_t stop = 0;
        skipField(data, end, position, wireType, &start, &stop);
        if ((tag >> 3) == 1 && wireType == 2) pieces.push_back(parsePiece(data, start, stop));
    }
    return pieces;
}

}  // namespace sonaric
