#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace foundation {

/// Text as a user sees it: characters are extended grapheme clusters, and two texts are equal
/// when they are canonically equivalent (a precomposed letter equals the letter followed by its
/// combining mark). Input is UTF-8; invalid sequences read as U+FFFD.
class UnicodeText {
public:
    /// The user-perceived characters of the text, each as UTF-8.
    static std::vector<std::string> characters(std::string_view utf8);
    /// The text in Normalization Form C, the form in which equivalent texts are byte-equal.
    static std::string canonicalForm(std::string_view utf8);
    static bool canonicallyEqual(std::string_view a, std::string_view b);

    /// Whether the code point acts on a terminal or on the text around it instead of being shown:
    /// C0 controls (tab and line feed included), DEL, C1 controls, and the bidirectional
    /// embeddings, overrides and isolates (U+202A...U+202E, U+2066...U+2069).
    static bool isControl(char32_t point);
    /// Whether the code point is Default_Ignorable_Code_Point: one a text renderer draws as
    /// nothing unless it supports it (format characters such as the zero-width space and the
    /// joiners, variation selectors, the Hangul fillers, and the code points reserved for future
    /// such characters, unassigned as yet: U+2065, U+FFF0...U+FFF8, U+E0000...U+E0FFF).
    static bool isDefaultIgnorable(char32_t point);
    /// The next code point of `utf8` from byte `at` (below its size), and `at` moved past it; a byte that starts no
    /// well-formed sequence reads as nothing (std::nullopt) and moves `at` by one.
    static std::optional<char32_t> nextCodePoint(std::string_view utf8, std::size_t& at);
    /// `utf8` with every control (isControl) written out as visible text: "\n", "\r", "\t",
    /// "\x1B", "\u202E"; bytes that are no UTF-8 as "\xFF". Code points in `kept` stay as they
    /// are. For logs and messages, where a control from outside would act on the reader's terminal
    /// or start a line that looks like one of ours.
    static std::string escapingControls(std::string_view utf8, std::u32string_view kept = {});
};

}  // namespace foundation
