#pragma once

#include <cstdint>
#include <vector>

namespace sonaric {

/// One speaker embedding of one window's local speaker, with its PLDA features.
struct TimedEmbedding {
    int64_t chunkIndex = 0;
    int64_t speakerIndex = 0;
    /// First and last frame (both inclusive) of the local speaker's active span in the chunk.
    int64_t startFrame = 0;
    int64_t endFrame = 0;
    std::vector<float> frameWeights;
    double startTime = 0;
    /// The end of the last frame.
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

}  // namespace sonaric
