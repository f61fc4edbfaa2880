#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tokenizers {

/// The byte-level BPE alphabet: every byte has a printable stand-in character, and vocabulary and
/// merge strings are written in those characters.
class ByteLevelAlphabet {
public:
    static const ByteLevelAlphabet& shared();

    char32_t character(unsigned char byte) const { return characters_[byte]; }

    /// The raw bytes a vocabulary string stands for, or nothing when it holds a character outside
    /// the alphabet (invalid UTF-8 included).
    std::optional<std::string> bytes(std::string_view vocabularyText) const;

private:
    ByteLevelAlphabet();
    std::array<char32_t, 256> characters_{};
    std::array<int, 512> bytesOfCharacter_{};  // every stand-in is below U+0200
};

}  // namespace tokenizers
