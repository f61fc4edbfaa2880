#pragma once

#include "Sonaric/ASR/TokenTiming.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace sonaric {

/// What the sliding-window recogniser publishes for every transcribed window.
struct StreamingTranscriptionUpdate {
    /// The text of the one window (not the accumulated transcript).
    std::string text;
    bool isConfirmed = false;
    /// 0.1 to 1.0, or 0.5 when the decoder gave no usable token confidences.
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    /// The token ids the window added to the stream, in order.
    std::vector<int> tokenIds;
    /// Times in seconds from the start of the stream; empty when the decoder's per-token
    /// arrays disagreed in length.
    std::vector<TokenTiming> tokenTimings;

    /// The text of each token timing, in order.
    std::vector<std::string> tokens() const;
};

}  // namespace sonaric
