#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tokenizers {

/// UTF-8 checks for bytes that come out of a byte-level vocabulary, which may split a character
/// across tokens or hold bytes that are not UTF-8 at all.
struct Utf8 {
    /// Appends the valid characters of `bytes` to `out`, every ill-formed part replaced by one
    /// U+FFFD per maximal subpart. When `final` is false an incomplete but so far valid sequence
    /// at the end is held back. Returns how many bytes were consumed.
    static std::size_t decode(std::string_view bytes, bool final, std::string& out);

    /// The whole of `bytes` as valid UTF-8, ill-formed parts replaced.
    static std::string sanitized(std::string_view bytes);

    /// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points above
    /// U+10FFFF).
    static bool isValid(std::string_view bytes);

    /// Appends the UTF-8 form of one code point.
    static void append(char32_t codePoint, std::string& out);
};

}  // namespace tokenizers
