#pragma once

#include "Sonaric/Diarizer/SortformerConfig.hpp"

#include <optional>
#include <vector>

namespace sonaric {

/// The long-range memory of a Sortformer stream, fed back to the model with every window: a
/// FIFO of the newest pre-encoder embedding frames and a speaker cache of older frames chosen to
/// represent every speaker, with their speaker probabilities, and the running mean embedding of
/// silent frames. Matrices are frame-major (`preEncoderDims` or `numSpeakers` values per frame).
struct SortformerStreamingState {
    std::vector<float> spkcache;
    int spkcacheLength = 0;
    /// Absent until the speaker cache first overflows.
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    int fifoLength = 0;
    /// Absent until the first chunk is added.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    int silenceFrameCount = 0;

    SortformerStreamingState() = default;
    /// An empty state with the buffers' room reserved and a zero mean silence embedding.
    explicit SortformerStreamingState(const SortformerConfig& config);

    /// Releases the buffers. A cleaned-up state is not fit for another update.
    void cleanup();
};

}  // namespace sonaric
