#include "Sonaric/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace sonaric {

VadSegmentationConfig::VadSegmentationConfig(double minSpeech, double minSilence, double maxSpeech, double padding,
                                             float splitThreshold, std::optional<float> negative, float negativeOffset,
                                             double minSilenceAtMax, bool useMaxPossibleSilence)
    : minSpeechDuration(minSpeech),
      minSilenceDuration(minSilence),
      maxSpeechDuration(maxSpeech),
      speechPadding(padding),
      silenceThresholdForSplit(splitThreshold),
      negativeThreshold(negative),
      negativeThresholdOffset(negativeOffset),
      minSilenceAtMaxSpeech(minSilenceAtMax),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilence) {
    validate();
}

const VadSegmentationConfig& VadSegmentationConfig::defaults() {
    static const VadSegmentationConfig config{};
    return config;
}

std::optional<std::string> VadSegmentationConfig::validationError() const {
    // Each rule reads "value in range", so that a NaN fails it.
    const std::pair<bool, const char*> rules[] = {
        {minSpeechDuration >= 0, "minSpeechDuration"},
        {minSilenceDuration >= 0, "minSilenceDuration"},
        {maxSpeechDuration > 0, "maxSpeechDuration"},
        {speechPadding >= 0, "speechPadding"},
        {silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit"},
        {!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1), "negativeThreshold"},
        {negativeThresholdOffset >= 0, "negativeThresholdOffset"},
        {minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech"},
    };
    for (const auto& [inRange, field] : rules) {
        if (!inRange) return std::string(field) + " is out of range";
    }
    return std::nullopt;
}

void VadSegmentationConfig::validate() const {
    if (auto error = validationError()) throw std::invalid_argument("VadSegmentationConfig: " + *error);
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    return std::max(baseThreshold - negativeThresholdOffset, 0.01f);
}

VadSegmentationConfig::Thresholds VadSegmentationConfig::thresholds(float defaultThreshold) const {
    if (negativeThreshold) return {std::min(*negativeThreshold + negativeThresholdOffset, 1.0f), *negativeThreshold};
    return {defaultThreshold, std::max(defaultThreshold - negativeThresholdOffset, 0.01f)};
}

}  // namespace sonaric
