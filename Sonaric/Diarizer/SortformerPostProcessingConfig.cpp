#include "Sonaric/Diarizer/SortformerPostProcessingConfig.hpp"

#include <cmath>

namespace sonaric {

const SortformerPostProcessingConfig& SortformerPostProcessingConfig::defaults() {
    static const SortformerPostProcessingConfig config;
    return config;
}

int SortformerPostProcessingConfig::framesFromSeconds(float seconds) {
    return static_cast<int>(std::lround(seconds / frameDurationSeconds));
}

SortformerPostProcessingConfig SortformerPostProcessingConfig::fromSeconds(float onsetThreshold, float offsetThreshold,
                                                                           float onsetPadSeconds, float offsetPadSeconds,
                                                                           float minDurationOn, float minDurationOff,
                                                                           std::optional<int> maxStoredFrames) {
    SortformerPostProcessingConfig config;
    config.onsetThreshold = onsetThreshold;
    config.offsetThreshold = offsetThreshold;
    config.setOnsetPadSeconds(onsetPadSeconds);
    config.setOffsetPadSeconds(offsetPadSeconds);
    config.setMinDurationOn(minDurationOn);
    config.setMinDurationOff(minDurationOff);
    config.maxStoredFrames = maxStoredFrames;
    return config;
}

}  // namespace sonaric
