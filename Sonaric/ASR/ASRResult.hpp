#pragma once

#include "Sonaric/ASR/TokenTiming.hpp"
#include "Sonaric/Diagnostics/ASRPerformanceMetrics.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// The result of one transcription.
struct ASRResult {
    std::string text;
    /// Overall confidence of the transcript, 0 to 1.
    float confidence = 0;
    /// Seconds of audio transcribed.
    double duration = 0;
    /// Seconds the transcription took.
    double processingTime = 0;
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    /// Custom-vocabulary terms found by keyword spotting, and those applied to the text.
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;

    /// Audio seconds per processing second, both taken in single precision before dividing
    /// (infinity for an instant run, not a number when both are 0).
    float rtfx() const;

    /// A copy with this text and these term lists (an absent list clears the old one).
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;

    bool operator==(const ASRResult&) const = default;
};

/// Keys are the field names; the four optional fields are written only when present and may
/// be missing when read; the other four are required (nlohmann::json::exception otherwise).
void to_json(nlohmann::json& json, const ASRResult& result);
void from_json(const nlohmann::json& json, ASRResult& result);

}  // namespace sonaric
