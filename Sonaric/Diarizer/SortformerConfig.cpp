#include "Sonaric/Diarizer/SortformerConfig.hpp"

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
