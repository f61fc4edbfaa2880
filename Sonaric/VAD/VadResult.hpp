#pragma once

#include "Sonaric/VAD/VadState.hpp"

namespace sonaric {

/// The outcome of one 4096-sample chunk.
struct VadResult {
    float probability = 0;
    /// probability ≥ the detector's defaultThreshold.
    bool isVoiceActive = false;
    /// Wall-clock seconds spent on the chunk.
    double processingTime = 0;
    /// The state to pass with the next chunk.
    VadState outputState;
};

}  // namespace sonaric
