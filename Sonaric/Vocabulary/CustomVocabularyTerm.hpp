#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// One vocabulary entry: a word or phrase the recognisers are asked to favour.
struct CustomVocabularyTerm {
    std::string text;
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    /// Token ids in another vocabulary; keyword spotting uses them when ctcTokenIds is absent.
    std::optional<std::vector<int>> tokenIds;
    std::optional<std::vector<int>> ctcTokenIds;
    /// `text` lower-cased; derived, never written to JSON.
    std::string textLowercased;

    CustomVocabularyTerm() = default;
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    bool operator==(const CustomVocabularyTerm&) const = default;
};

/// Keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds" in that order, absent values
/// omitted. Reading requires an object with a string "text"; an optional key that is null counts
/// as absent; a value of the wrong JSON type, a fraction in an integer field or a number outside
/// its field's range throws std::invalid_argument naming the key.
void to_json(nlohmann::ordered_json& json, const CustomVocabularyTerm& term);
void from_json(const nlohmann::json& json, CustomVocabularyTerm& term);

/// The strict readers behind from_json, for the other records of the vocabulary's JSON form:
/// nothing for an absent or null key, std::invalid_argument naming the key for a value of
/// another type (fractions are not integers; numbers must fit the field).
std::optional<float> optionalJsonFloat(const nlohmann::json& object, const char* key);
std::optional<int> optionalJsonInteger(const nlohmann::json& object, const char* key);

/// Unicode lower-casing (no locale) of UTF-8 text.
std::string lowercasedText(const std::string& text);

}  // namespace sonaric
