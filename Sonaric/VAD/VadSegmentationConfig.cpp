#include "Sonaric/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sonaric {

namespace {

// Written as "not (value in range)" so that a NaN fails.
void require(bool inRange, const char* field) {
    if (!inRange) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " is out of range");
}

}  // namespace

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

void VadSegmentationConfig::validate() const {
    require(minSpeechDuration >= 0, "minSpeechDuration");
    require(minSilenceDuration >= 0, "minSilenceDuration");
    require(maxSpeechDuration > 0, "maxSpeechDuration");
    require(speechPadding >= 0, "speechPadding");
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit");
    require(!negativeThreshold || (*negativeThreshold >= 0 && *negativeThreshold <= 1), "negativeThreshold");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech");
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
