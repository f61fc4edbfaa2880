#pragma once

#include <cstdint>
#include <vector>

namespace sonaric {

/// Every segmentation window of a recording. Frame f of chunk c covers
/// chunkOffsets[c] + f x frameDuration for one frameDuration; windows overlap.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;
    std::vector<std::vector<std::vector<float>>> speakerWeights;
    int64_t numChunks = 0;
    int64_t numFrames = 0;
    int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;
    double frameDuration = 0;
};

}  // namespace sonaric
