#include "Sonaric/Diarizer/SortformerTimeline.hpp"

#include <algorithm>
#include <cstddef>

namespace sonaric {

namespace {
constexpr int speakerCount = SortformerPostProcessingConfig::numSpeakers;
}

SortformerTimeline::SortformerTimeline(const SortformerPostProcessingConfig& config) : config_(config) { reset(); }

SortformerTimeline::SortformerTimeline(std::span<const float> allPredictions,
                                       const SortformerPostProcessingConfig& config, bool isComplete)
    : SortformerTimeline(config) {
    const int frames = static_cast<int>(allPredictions.size() / speakerCount);
    updateSegments(allPredictions, frames, true, true);
    framePredictions_.assign(allPredictions.begin(), allPredictions.end());
    numFrames_ = frames;
    trimStoredPredictions();
    if (isComplete) finalize();
}

int SortformerTimeline::numTentative() const { return static_cast<int>(tentativePredictions_.size()) / speakerCount; }

void SortformerTimeline::reset() {
    framePredictions_.clear();
    tentativePredictions_.clear();
    numFrames_ = 0;
    segments_.assign(speakerCount, {});
    tentativeSegments_.assign(speakerCount, {});
    activeSpeakers_.assign(speakerCount, false);
    activeStarts_.assign(speakerCount, 0);
    recentSegments_.assign(speakerCount, {0, 0});
}

void SortformerTimeline::addChunk(const SortformerChunkResult& chunk) {
    framePredictions_.insert(framePredictions_.end(), chunk.speakerPredictions.begin(), chunk.speakerPredictions.end());
    tentativePredictions_ = chunk.tentativePredictions;
    for (auto& list : tentativeSegments_) list.clear();
    updateSegments(chunk.speakerPredictions, chunk.frameCount, true, false);
    numFrames_ += chunk.frameCount;
    updateSegments(chunk.tentativePredictions, chunk.tentativeFrameCount, false, true);
    trimStoredPredictions();
}

void SortformerTimeline::updateSegments(std::span<const float> predictions, int frames, bool isFinalized,
                                        bool addTrailingTentative) {
    constexpr int n = speakerCount;
    // Never read past the values actually given, whatever the frame count claims.
    frames = std::min(frames, static_cast<int>(predictions.size() / n));
    if (frames <= 0) return;
    const int origin = numFrames_;
    const int finalLimit =
        isFinalized ? origin + frames - (config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOff) : 0;
    const int trailingEnd = origin + frames + config_.offsetPadFrames;
    for (int s = 0; s < n; ++s) {
        const auto speaker = static_cast<std::size_t>(s);
        bool active = activeSpeakers_[speaker];
        int start = activeStarts_[speaker];
        auto [recentStart, recentEnd] = recentSegments_[speaker];
        bool lastFinal = isFinalized;
        for (int j = 0; j < frames; ++j) {
            const float p = predictions[static_cast<std::size_t>(j * n + s)];
            if (active) {
                if (p >= config_.offsetThreshold) continue;
                const int end = origin + j + config_.offsetPadFrames;
                if (end - start > config_.minFramesOn) {
                    const bool finalized = isFinalized && end < finalLimit;
                    SortformerSegment segment(s, start, end, finalized, config_.frameDurationSeconds);
                    (finalized ? segments_ : tentativeSegments_)[speaker].push_back(segment);
                    lastFinal = finalized;
                    recentStart = start;
                    recentEnd = end;
                }
                active = false;
            } else {
                if (!(p > config_.onsetThreshold)) continue;
                const int newStart = std::max(0, origin + j - config_.onsetPadFrames);
                if (newStart - recentEnd > config_.minFramesOff) {
                    start = newStart;
                } else {
                    auto& list = (lastFinal ? segments_ : tentativeSegments_)[speaker];
                    if (!list.empty()) list.pop_back();
                    start = recentStart;
                }
                active = true;
            }
        }
        if (isFinalized) {
            activeSpeakers_[speaker] = active;
            activeStarts_[speaker] = start;
            recentSegments_[speaker] = {recentStart, recentEnd};
        }
        if (addTrailingTentative && active && start < trailingEnd) {
            tentativeSegments_[speaker].emplace_back(s, start, trailingEnd, false, config_.frameDurationSeconds);
        }
    }
}

void SortformerTimeline::finalize() {
    framePredictions_.insert(framePredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
    numFrames_ += numTentative();
    tentativePredictions_.clear();
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        auto& list = segments_[s];
        list.insert(list.end(), tentativeSegments_[s].begin(), tentativeSegments_[s].end());
        tentativeSegments_[s].clear();
        if (!list.empty() && list.back().endFrame - list.back().startFrame < config_.minFramesOn) list.pop_back();
    }
    trimStoredPredictions();
}

void SortformerTimeline::trimStoredPredictions() {
    if (!config_.maxStoredFrames) return;
    const long long keep = static_cast<long long>(std::max(*config_.maxStoredFrames, 0)) * speakerCount;
    const long long excess = static_cast<long long>(framePredictions_.size()) - keep;
    if (excess > 0) framePredictions_.erase(framePredictions_.begin(), framePredictions_.begin() + excess);
}

float SortformerTimeline::probability(int speaker, int frame) const {
    if (speaker < 0 || speaker >= speakerCount || frame < 0 || frame >= numFrames_) return 0.0f;
    // After trimming, the stored rows are the last ones of the stream.
    const int storedRows = static_cast<int>(framePredictions_.size()) / speakerCount;
    const int row = frame - (numFrames_ - storedRows);
    if (row < 0) return 0.0f;
    return framePredictions_[static_cast<std::size_t>(row * speakerCount + speaker)];
}

float SortformerTimeline::tentativeProbability(int speaker, int frame) const {
    if (speaker < 0 || speaker >= speakerCount || frame < 0 || frame >= numTentative()) return 0.0f;
    return tentativePredictions_[static_cast<std::size_t>(frame * speakerCount + speaker)];
}

}  // namespace sonaric
