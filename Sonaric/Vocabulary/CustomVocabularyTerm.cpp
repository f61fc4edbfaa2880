#include "Sonaric/Vocabulary/CustomVocabularyTerm.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace sonaric {

std::string lowercasedText(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<int>> tokenIds_,
                                           std::optional<std::vector<int>> ctcTokenIds_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      textLowercased(lowercasedText(text)) {}

void to_json(nlohmann::ordered_json& json, const CustomVocabularyTerm& term) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["text"] = term.text;
    if (term.weight) out["weight"] = *term.weight;
    if (term.aliases) out["aliases"] = *term.aliases;
    if (term.tokenIds) out["tokenIds"] = *term.tokenIds;
    if (term.ctcTokenIds) out["ctcTokenIds"] = *term.ctcTokenIds;
    json = std::move(out);
}

namespace {

const nlohmann::json* optionalValue(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() || found->is_null() ? nullptr : &*found;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw std::invalid_argument(std::string("\"") + key + "\" must be " + expected);
}

int integerValue(const nlohmann::json& value, const char* key, const char* expected) {
    // Whole numbers only: 5.7 is refused, not cut to 5 (5.0 written by a tool still reads as 5).
    if (value.is_number_integer()) {
        const auto wide = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                                     : static_cast<long double>(value.get<std::int64_t>());
        if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max()) return static_cast<int>(wide);
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= std::numeric_limits<int>::min() &&
            number <= std::numeric_limits<int>::max()) {
            return static_cast<int>(number);
        }
    }
    wrongType(key, expected);
}

std::optional<std::vector<int>> optionalIntegers(const nlohmann::json& object, const char* key) {
    const auto* value = optionalValue(object, key);
    if (!value) return std::nullopt;
    if (!value->is_array()) wrongType(key, "an array of integers");
    std::vector<int> ids;
    ids.reserve(value->size());
    for (const auto& id : *value) ids.push_back(integerValue(id, key, "an array of integers"));
    return ids;
}

}  // namespace

std::optional<float> optionalJsonFloat(const nlohmann::json& object, const char* key) {
    const auto* value = optionalValue(object, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) wrongType(key, "a number");
    const double number = value->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) wrongType(key, "a number in single-precision range");
    return static_cast<float>(number);
}

std::optional<int> optionalJsonInteger(const nlohmann::json& object, const char* key) {
    const auto* value = optionalValue(object, key);
    if (!value) return std::nullopt;
    return integerValue(*value, key, "an integer");
}

void from_json(const nlohmann::json& json, CustomVocabularyTerm& term) {
    if (!json.is_object()) throw std::invalid_argument("a term must be an object");
    const auto text = json.find("text");
    if (text == json.end() || !text->is_string()) wrongType("text", "a string");
    std::optional<std::vector<std::string>> aliases;
    if (const auto* value = optionalValue(json, "aliases")) {
        if (!value->is_array()) wrongType("aliases", "an array of strings");
        aliases.emplace();
        for (const auto& alias : *value) {
            if (!alias.is_string()) wrongType("aliases", "an array of strings");
            aliases->push_back(alias.get<std::string>());
        }
    }
    term = CustomVocabularyTerm(text->get<std::string>(), optionalJsonFloat(json, "weight"), std::move(aliases),
                                optionalIntegers(json, "tokenIds"), optionalIntegers(json, "ctcTokenIds"));
}

}  // namespace sonaric
