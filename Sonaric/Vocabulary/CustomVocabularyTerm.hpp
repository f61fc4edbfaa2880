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
/// omitted. Reading requires "text" and throws nlohmann::json::exception on a wrong type.
void to_json(nlohmann::ordered_json& json, const CustomVocabularyTerm& term);
void from_json(const nlohmann::json& json, CustomVocabularyTerm& term);

/// Unicode lower-casing (no locale) of UTF-8 text.
std::string lowercasedText(const std::string& text);

}  // namespace sonaric
