#include "Platform/Tokenizers/ByteLevelAlphabet.hpp"

namespace tokenizers {

const ByteLevelAlphabet& ByteLevelAlphabet::shared() {
    static const ByteLevelAlphabet alphabet;
    return alphabet;
}

ByteLevelAlphabet::ByteLevelAlphabet() {
    bytesOfCharacter_.fill(-1);
    // Printable Latin-1 bytes stand for themselves; the other 68 bytes, in increasing order,
    // take the code points from U+0100 upwards.
    char32_t next = 0x100;
    for (int byte = 0; byte < 256; ++byte) {
        const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174);
        characters_[byte] = printable ? static_cast<char32_t>(byte) : next++;
        bytesOfCharacter_[characters_[byte]] = byte;
    }
}

std::optional<std::string> ByteLevelAlphabet::bytes(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t c = 0;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && i + 1 < text.size()) {
            c = (static_cast<char32_t>(lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            i += 2;
        } else {
            return std::nullopt;  // every stand-in is a one- or two-byte character
        }
        if (c >= bytesOfCharacter_.size() || bytesOfCharacter_[c] < 0) return std::nullopt;
        out += static_cast<char>(bytesOfCharacter_[c]);
    }
    return out;
}

}  // namespace tokenizers
