#pragma once

#include "Sonaric/ASR/TdtDecoderState.hpp"

#include <optional>
#include <vector>

namespace sonaric {

/// What one decode call returns. `ySequence`, `timestamps` and `tokenConfidences` always have
/// equal length.
struct TdtHypothesis {
    /// Sum of the confidences of the emitted tokens.
    float score = 0;
    /// Token ids in emission order.
    std::vector<int> ySequence;
    /// The state after the last run of the prediction network (or a copy of the caller's).
    std::optional<TdtDecoderState> decState;
    /// Encoder-frame index of each token, counted from the start of the whole audio.
    std::vector<int> timestamps;
    /// Left empty by the decoder.
    std::vector<int> tokenDurations;
    /// One per token, 0 to 1.
    std::vector<float> tokenConfidences;
    /// The last emitted token, or the caller's when nothing was emitted.
    std::optional<int> lastToken;
};

}  // namespace sonaric
