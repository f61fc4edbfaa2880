#pragma once

#include <vector>

namespace sonaric {

/// The frames that one processing call of the Sortformer diarizer reports: confirmed frames from
/// stream frame `startFrame` on, then the tentative frames of the last window, which follow them.
/// Probabilities are frame-major (speaker s of frame f at f * numSpeakers + s).
struct SortformerChunkResult {
    std::vector<float> speakerPredictions;
    int frameCount = 0;
    int startFrame = 0;
    std::vector<float> tentativePredictions;
    int tentativeFrameCount = 0;

    int tentativeStartFrame() const { return startFrame + frameCount; }
    /// Confirmed probability of `speaker` at `frame` (relative to startFrame); 0 outside the result.
    float getSpeakerPrediction(int speaker, int frame, int numSpeakers = 4) const;
    /// Tentative probability of `speaker` at `frame` (relative to tentativeStartFrame); 0 outside.
    float getTentativePrediction(int speaker, int frame, int numSpeakers = 4) const;
};

}  // namespace sonaric
