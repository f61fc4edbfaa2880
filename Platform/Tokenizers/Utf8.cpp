#include "Platform/Tokenizers/Utf8.hpp"

namespace tokenizers {
namespace {

constexpr const char* replacement = "\xEF\xBF\xBD";

// Length of the sequence a lead byte announces, or 0 when it cannot start one.
int sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may follow at position `index` (1-based) of a sequence started by `lead`;
// the second byte carries the tighter ranges that exclude overlong forms and surrogates.
bool validContinuation(unsigned char lead, int index, unsigned char byte) {
    if (index == 1) {
        if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

}  // namespace

std::size_t Utf8::decode(std::string_view bytes, bool final, std::string& out) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int length = sequenceLength(lead);
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        int valid = 1;
        while (valid < length && i + valid < bytes.size() &&
               validContinuation(lead, valid, static_cast<unsigned char>(bytes[i + valid]))) {
            ++valid;
        }
        if (valid == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else if (i + valid == bytes.size() && !final) {
            return i;  // a character still arriving
        } else {
            out += replacement;
            i += valid;
        }
    }
    return i;
}

bool Utf8::isValid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const int length = sequenceLength(lead);
        if (length == 0 || bytes.size() - i < static_cast<std::size_t>(length)) return false;
        for (int k = 1; k < length; ++k) {
            if (!validContinuation(lead, k, static_cast<unsigned char>(bytes[i + k]))) return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

std::string Utf8::sanitized(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    decode(bytes, true, out);
    return out;
}

void Utf8::append(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace tokenizers
