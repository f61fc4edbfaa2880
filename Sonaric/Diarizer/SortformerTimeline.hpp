#pragma once

#include "Sonaric/Diarizer/SortformerChunkResult.hpp"
#include "Sonaric/Diarizer/SortformerPostProcessingConfig.hpp"
#include "Sonaric/Diarizer/SortformerSegment.hpp"

#include <span>
#include <utility>
#include <vector>

namespace sonaric {

/// Speaker segments of a Sortformer stream. Confirmed frame probabilities become finalized
/// segments through onset/offset hysteresis, pads, a shortest kept turn and bridging of short
/// gaps; the latest chunk's look-ahead frames become tentative segments, rebuilt with every
/// chunk. Frame indices are stream indices from the first frame ever added.
///
/// No lock of its own: the diarizer changes it only under its lock and hands out copies.
class SortformerTimeline {
public:
    explicit SortformerTimeline(const SortformerPostProcessingConfig& config = SortformerPostProcessingConfig::defaults());
    /// A timeline of a whole recording: segments over all frames with a trailing tentative
    /// segment for turns still open, then, when `isComplete`, finalize().
    SortformerTimeline(std::span<const float> allPredictions, const SortformerPostProcessingConfig& config,
                       bool isComplete);

    const SortformerPostProcessingConfig& config() const { return config_; }
    const std::vector<float>& framePredictions() const { return framePredictions_; }
    const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
    int numFrames() const { return numFrames_; }
    const std::vector<std::vector<SortformerSegment>>& segments() const { return segments_; }
    const std::vector<std::vector<SortformerSegment>>& tentativeSegments() const { return tentativeSegments_; }

    int numTentative() const;
    float duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames_); }
    float tentativeDuration() const {
        return config_.frameDurationSeconds * static_cast<float>(numFrames_ + numTentative());
    }

    /// Adds a processing call's confirmed frames and replaces the tentative ones.
    void addChunk(const SortformerChunkResult& chunk);
    /// Back to the empty timeline with the same configuration.
    void reset();
    /// Ends the stream: tentative frames and segments become confirmed ones, and each speaker's
    /// last segment is dropped when shorter than minFramesOn.
    void finalize();
    /// Confirmed probability of `speaker` at stream frame `frame`; 0 for frames not (or no
    /// longer) stored.
    float probability(int speaker, int frame) const;
    /// Tentative probability; `frame` counts from the first tentative frame.
    float tentativeProbability(int speaker, int frame) const;

private:
    void updateSegments(std::span<const float> predictions, int frames, bool isFinalized, bool addTrailingTentative);
    void trimStoredPredictions();

    SortformerPostProcessingConfig config_;
    std::vector<float> framePredictions_;
    std::vector<float> tentativePredictions_;
    int numFrames_ = 0;
    std::vector<std::vector<SortformerSegment>> segments_;
    std::vector<std::vector<SortformerSegment>> tentativeSegments_;
    std::vector<bool> activeSpeakers_;
    std::vector<int> activeStarts_;
    std::vector<std::pair<int, int>> recentSegments_;
};

}  // namespace sonaric
