#include "Sonaric/ASR/ASRResult.hpp"

#include <nlohmann/json.hpp>

namespace sonaric {

float ASRResult::rtfx() const {
    return static_cast<float>(duration) / static_cast<float>(processingTime);
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(nlohmann::json& json, const ASRResult& result) {
    json = nlohmann::json{{"text", result.text},
                          {"confidence", result.confidence},
                          {"duration", result.duration},
                          {"processingTime", result.processingTime}};
    if (result.tokenTimings) json["tokenTimings"] = *result.tokenTimings;
    if (result.performanceMetrics) json["performanceMetrics"] = *result.performanceMetrics;
    if (result.ctcDetectedTerms) json["ctcDetectedTerms"] = *result.ctcDetectedTerms;
    if (result.ctcAppliedTerms) json["ctcAppliedTerms"] = *result.ctcAppliedTerms;
}

namespace {

template <typename T>
std::optional<T> optionalField(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::nullopt;
    return found->get<T>();
}

}  // namespace

void from_json(const nlohmann::json& json, ASRResult& result) {
    json.at("text").get_to(result.text);
    json.at("confidence").get_to(result.confidence);
    json.at("duration").get_to(result.duration);
    json.at("processingTime").get_to(result.processingTime);
    result.tokenTimings = optionalField<std::vector<TokenTiming>>(json, "tokenTimings");
    result.performanceMetrics = optionalField<ASRPerformanceMetrics>(json, "performanceMetrics");
    result.ctcDetectedTerms = optionalField<std::vector<std::string>>(json, "ctcDetectedTerms");
    result.ctcAppliedTerms = optionalField<std::vector<std::string>>(json, "ctcAppliedTerms");
}

}  // namespace sonaric
