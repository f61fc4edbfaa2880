#include "Sonaric/Vocabulary/CustomVocabularyTerm.hpp"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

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

void from_json(const nlohmann::json& json, CustomVocabularyTerm& term) {
    std::optional<float> weight;
    std::optional<std::vector<std::string>> aliases;
    std::optional<std::vector<int>> tokenIds, ctcTokenIds;
    if (json.contains("weight")) weight = json.at("weight").get<float>();
    if (json.contains("aliases")) aliases = json.at("aliases").get<std::vector<std::string>>();
    if (json.contains("tokenIds")) tokenIds = json.at("tokenIds").get<std::vector<int>>();
    if (json.contains("ctcTokenIds")) ctcTokenIds = json.at("ctcTokenIds").get<std::vector<int>>();
    term = CustomVocabularyTerm(json.at("text").get<std::string>(), weight, std::move(aliases), std::move(tokenIds),
                                std::move(ctcTokenIds));
}

}  // namespace sonaric
