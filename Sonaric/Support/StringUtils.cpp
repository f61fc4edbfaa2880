#include "Sonaric/Support/StringUtils.hpp"

#include "Platform/Foundation/UnicodeText.hpp"

#include <charconv>
#include <cmath>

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

namespace {

template <typename Real>
std::string shortestDecimal(Real value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string result(text, end);
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

}  // namespace

std::string decimalText(float value) { return shortestDecimal(value); }

std::string decimalText(double value) { return shortestDecimal(value); }

}  // namespace sonaric::StringUtils
