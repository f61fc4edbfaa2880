#pragma once

#include <vector>

namespace sonaric {

/// What one Sortformer state update yields: the probabilities of the window's chunk frames
/// (`confirmed`, final from then on) and of its right-context frames (`tentative`, which the
/// next window recomputes), frame-major with `numSpeakers` values per frame.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int numSpeakers = 4;

    int confirmedFrameCount() const { return numSpeakers > 0 ? static_cast<int>(confirmed.size()) / numSpeakers : 0; }
    int tentativeFrameCount() const { return numSpeakers > 0 ? static_cast<int>(tentative.size()) / numSpeakers : 0; }
};

}  // namespace sonaric
