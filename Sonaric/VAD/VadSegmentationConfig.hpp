#pragma once

#include <optional>
#include <string>

namespace sonaric {

/// Settings of speech segmentation and of streaming speech events. Times are seconds.
///
/// The constructor rejects values outside their range (std::invalid_argument; a NaN fails every
/// check). The fields stay writable, so segmentation and streaming check them again with
/// `validate()` before they use them.
struct VadSegmentationConfig {
    /// The onset threshold (speech starts at or above it) and the offset threshold (speech ends
    /// below it) of one run.
    struct Thresholds {
        float onset = 0;
        float offset = 0;
    };

    double minSpeechDuration = 0.15;
    double minSilenceDuration = 0.75;
    /// An infinite value disables splitting.
    double maxSpeechDuration = 14.0;
    double speechPadding = 0.1;
    float silenceThresholdForSplit = 0.3f;
    std::optional<float> negativeThreshold;
    float negativeThresholdOffset = 0.15f;
    double minSilenceAtMaxSpeech = 0.098;
    bool useMaxPossibleSilenceAtMaxSpeech = true;

    VadSegmentationConfig() = default;
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static const VadSegmentationConfig& defaults();

    /// The first field outside its range ("<field> is out of range"), or nothing: durations and
    /// the offset ≥ 0, maxSpeechDuration > 0, silenceThresholdForSplit and negativeThreshold
    /// within 0..1.
    std::optional<std::string> validationError() const;
    /// Throws std::invalid_argument with "VadSegmentationConfig: " + validationError() when there
    /// is one.
    void validate() const;

    /// `negativeThreshold` when set, else max(baseThreshold − negativeThresholdOffset, 0.01).
    float effectiveNegativeThreshold(float baseThreshold) const;

    /// With a negative threshold: offset = it, onset = min(it + offset distance, 1). Without:
    /// onset = `defaultThreshold`, offset = max(onset − offset distance, 0.01).
    Thresholds thresholds(float defaultThreshold) const;

    bool operator==(const VadSegmentationConfig&) const = default;
};

}  // namespace sonaric
