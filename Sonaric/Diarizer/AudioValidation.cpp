#include "Sonaric/Diarizer/AudioValidation.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric {

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / 16000.0f;
    if (result.durationSeconds < 1.0f) result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // A NaN level is no level: `!(rms >= 0.01)` also reports such audio as unusable.
    if (!(calculateRMS(samples) >= 0.01f)) result.issues.emplace_back("Audio too quiet or silent");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) {
    if (embedding.empty()) return false;
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) return false;
    float sum = 0.0f;
    for (float v : embedding) sum += v * v;
    return std::sqrt(sum) > 0.1f;
}

float AudioValidation::calculateRMS(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : samples) sum += v * v;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace sonaric
