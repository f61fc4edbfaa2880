#pragma once

#include <optional>

namespace sonaric {

/// How the Sortformer timeline turns frame probabilities into speaker segments: hysteresis
/// thresholds, pads, the shortest kept turn and the longest bridged gap, in output frames of
/// 0.08 s. The seconds accessors convert with round(seconds / 0.08), halves away from zero.
struct SortformerPostProcessingConfig {
    static constexpr int numSpeakers = 4;
    static constexpr float frameDurationSeconds = 0.08f;

    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    int onsetPadFrames = 0;
    int offsetPadFrames = 0;
    int minFramesOn = 0;
    int minFramesOff = 0;
    /// When set, the timeline keeps the probabilities of at most this many frames.
    std::optional<int> maxStoredFrames;

    static const SortformerPostProcessingConfig& defaults();

    /// A configuration with the four durations given in seconds.
    static SortformerPostProcessingConfig fromSeconds(float onsetThreshold, float offsetThreshold, float onsetPadSeconds,
                                                      float offsetPadSeconds, float minDurationOn, float minDurationOff,
                                                      std::optional<int> maxStoredFrames = std::nullopt);

    /// round(seconds / 0.08), halves away from zero.
    static int framesFromSeconds(float seconds);

    float onsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFromSeconds(seconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFromSeconds(seconds); }
    void setMinDurationOn(float seconds) { minFramesOn = framesFromSeconds(seconds); }
    void setMinDurationOff(float seconds) { minFramesOff = framesFromSeconds(seconds); }
};

}  // namespace sonaric
