#include "Sonaric/Diarizer/SortformerChunkResult.hpp"

#include <cstddef>

namespace sonaric {

namespace {

float lookup(const std::vector<float>& values, int frames, int speaker, int frame, int numSpeakers) {
    if (speaker < 0 || frame < 0 || frame >= frames || speaker >= numSpeakers) return 0.0f;
    const auto index = static_cast<std::size_t>(frame) * static_cast<std::size_t>(numSpeakers) + static_cast<std::size_t>(speaker);
    return index < values.size() ? values[index] : 0.0f;
}

}  // namespace

float SortformerChunkResult::getSpeakerPrediction(int speaker, int frame, int numSpeakers) const {
    return lookup(speakerPredictions, frameCount, speaker, frame, numSpeakers);
}

float SortformerChunkResult::getTentativePrediction(int speaker, int frame, int numSpeakers) const {
    return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
}

}  // namespace sonaric
