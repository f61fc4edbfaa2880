#include "Sonaric/Diarizer/SortformerStreamingState.hpp"

#include <cstddef>

namespace sonaric {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(SortformerConfig::preEncoderDims), 0.0f) {
    const auto dims = static_cast<std::size_t>(SortformerConfig::preEncoderDims);
    spkcache.reserve(static_cast<std::size_t>(config.spkcacheLen + config.spkcacheUpdatePeriod) * dims);
    fifo.reserve(static_cast<std::size_t>(config.fifoLen + config.chunkLen) * dims);
}

void SortformerStreamingState::cleanup() {
    spkcache = {};
    fifo = {};
    meanSilenceEmbedding = {};
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
    spkcachePreds.reset();
    fifoPreds.reset();
}

}  // namespace sonaric
