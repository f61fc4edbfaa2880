#include "Sonaric/Diarizer/SortformerConfig.hpp"

#include <algorithm>

namespace sonaric {

namespace {

SortformerConfig preset(int chunkLen, int chunkRightContext, int fifoLen, int spkcacheUpdatePeriod) {
    SortformerConfig config;
    config.chunkLen = chunkLen;
    config.chunkLeftContext = 1;
    config.chunkRightContext = chunkRightContext;
    config.fifoLen = fifoLen;
    config.spkcacheLen = 188;
    config.spkcacheUpdatePeriod = spkcacheUpdatePeriod;
    config.spkcacheSilFramesPerSpk = 3;
    return config;
}

}  // namespace

SortformerConfig SortformerConfig::clamped(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen,
                                           int spkcacheLen, int spkcacheUpdatePeriod, int spkcacheSilFramesPerSpk,
                                           bool debugMode, float silenceThreshold, float predScoreThreshold,
                                           float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                           float minPosScoresRate) {
    SortformerConfig config;
    config.chunkLen = std::max(chunkLen, 1);
    // Negative contexts or FIFO lengths would become negative array extents and buffer sizes.
    config.chunkLeftContext = std::max(chunkLeftContext, 0);
    config.chunkRightContext = std::max(chunkRightContext, 0);
    config.fifoLen = std::max(fifoLen, 0);
    config.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
    config.spkcacheLen = std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * numSpeakers);
    config.spkcacheUpdatePeriod =
        std::max(config.chunkLen, std::min(config.fifoLen + config.chunkLen, spkcacheUpdatePeriod));
    config.debugMode = debugMode;
    config.silenceThreshold = silenceThreshold;
    config.predScoreThreshold = predScoreThreshold;
    config.scoresBoostLatest = scoresBoostLatest;
    config.strongBoostRate = strongBoostRate;
    config.weakBoostRate = weakBoostRate;
    config.minPosScoresRate = minPosScoresRate;
    return config;
}

const SortformerConfig& SortformerConfig::defaults() {
    static const SortformerConfig config = preset(6, 7, 40, 31);
    return config;
}

const SortformerConfig& SortformerConfig::nvidiaHighLatency() {
    static const SortformerConfig config = preset(340, 40, 40, 340);
    return config;
}

const SortformerConfig& SortformerConfig::nvidiaLowLatency() {
    static const SortformerConfig config = preset(6, 7, 188, 144);
    return config;
}

float SortformerConfig::frameDurationSeconds() const {
    return static_cast<float>(subsamplingFactor) * static_cast<float>(melStride) / static_cast<float>(sampleRate);
}

bool SortformerConfig::isCompatible(const SortformerConfig& other) const {
    return inputMelFrames() == other.inputMelFrames() && fifoLen == other.fifoLen &&
           spkcacheLen == other.spkcacheLen;
}

}  // namespace sonaric
