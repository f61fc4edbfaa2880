#pragma once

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
};

}  // namespace foundation
