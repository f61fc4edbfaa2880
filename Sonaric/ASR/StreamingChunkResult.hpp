#pragma once

#include <vector>

namespace sonaric {

/// One streamed window's tokens (timestamps counted in 80 ms frames from the window's first
/// sample), their confidences and the encoder length of the window.
struct StreamingChunkResult {
    std::vector<int> tokens;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    int encoderLength = 0;
};

}  // namespace sonaric
