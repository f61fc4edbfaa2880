#pragma once

#include "Sonaric/Diarizer/AudioValidationResult.hpp"

#include <span>
#include <vector>

namespace sonaric {

/// Plain checks of 16 kHz audio and of embeddings, run before diarizing or matching.
struct AudioValidation {
    /// Issues, in order: "Audio too short (minimum 1 second)", "No audio data",
    /// "Audio too quiet or silent" (RMS below 0.01).
    static AudioValidationResult validateAudio(std::span<const float> samples);
    /// Non-empty, finite, and of Euclidean norm above 0.1.
    static bool validateEmbedding(std::span<const float> embedding);
    /// 0 for no samples.
    static float calculateRMS(std::span<const float> samples);
};

}  // namespace sonaric
