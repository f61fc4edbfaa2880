#pragma once

#include <cstdint>
#include <vector>

namespace sonaric {

/// One analysed segmentation window, handed to embedding extraction while segmentation goes on.
struct SegmentationChunk {
    int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    /// [frames][classes] log-probabilities of the powerset classes.
    std::vector<std::vector<float>> logProbs;
    /// [frames][local speakers] activity weights in 0...1.
    std::vector<std::vector<float>> speakerWeights;
};

}  // namespace sonaric
