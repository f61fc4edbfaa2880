#include "Sonaric/Support/StringUtils.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

namespace sonaric::StringUtils {

namespace {

std::vector<std::string> canonicalElements(const std::vector<std::string>& texts) {
    std::vector<std::string> result;
    result.reserve(texts.size());
    for (const auto& text : texts) {
        result.push_back(foundation::UnicodeText::canonicalForm(text));
    }
    return result;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
    return levenshteinDistance(foundation::UnicodeText::characters(a), foundation::UnicodeText::characters(b));
}

int levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Normalising once makes canonical equivalence a byte comparison inside the table.
    return levenshteinDistance<std::string>(canonicalElements(a), canonicalElements(b), std::equal_to<>());
}

}  // namespace sonaric::StringUtils
