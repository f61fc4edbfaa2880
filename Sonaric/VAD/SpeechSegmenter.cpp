#include "Sonaric/VAD/SpeechSegmenter.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace sonaric {

namespace {

constexpr std::int64_t kMaxSamples = std::int64_t{1} << 52;

struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    float minProbability = 0;
};

class Segmentation {
public:
    Segmentation(std::int64_t total, const VadSegmentationConfig& config, VadSegmentationConfig::Thresholds thresholds)
        : total_(total), config_(config), onset_(thresholds.onset), offset_(thresholds.offset) {
        minSpeech_ = SpeechSegmenter::samplesOf(config.minSpeechDuration);
        minSilence_ = SpeechSegmenter::samplesOf(config.minSilenceDuration);
        minSilenceAtMax_ = SpeechSegmenter::samplesOf(config.minSilenceAtMaxSpeech);
        pad_ = SpeechSegmenter::samplesOf(config.speechPadding);
        if (!std::isinf(config.maxSpeechDuration)) {
            maxSpeech_ = std::max<std::int64_t>(
                SpeechSegmenter::samplesOf(config.maxSpeechDuration) - SpeechSegmenter::chunkSamples - 2 * pad_, 0);
        }
    }

    std::vector<SpeechSegmenter::Region> run(std::span<const float> probabilities) {
        for (std::size_t i = 0; i < probabilities.size(); ++i) {
            frame(probabilities[i], static_cast<std::int64_t>(i) * SpeechSegmenter::chunkSamples);
        }
        if (triggered_ && start_ < total_ && total_ - start_ >= minSpeech_) regions_.push_back({start_, total_});
        pad();
        std::vector<SpeechSegmenter::Region> result;
        for (auto region : regions_) {
            region.start = std::clamp<std::int64_t>(region.start, 0, total_);
            region.end = std::clamp<std::int64_t>(region.end, region.start, total_);
            if (region.end > region.start) result.push_back(region);
        }
        return result;
    }

private:
    void frame(float p, std::int64_t pos) {
        if (p >= onset_) {
            if (tempEnd_) {
                const std::int64_t silence = pos - *tempEnd_;
                if (silence > minSilenceAtMax_) candidates_.push_back({*tempEnd_, silence, minProb_});
                tempEnd_.reset();
            }
            if (!triggered_) {
                triggered_ = true;
                start_ = pos;
                return;
            }
        } else if (!triggered_) {
            return;
        }
        if (maxSpeech_ && pos - start_ > *maxSpeech_) {
            split(p, pos);
            return;
        }
        if (p >= offset_) return;
        if (!tempEnd_) {
            tempEnd_ = pos;
            minProb_ = p;
        } else {
            minProb_ = std::min(minProb_, p);
        }
        if (pos - *tempEnd_ >= minSilence_) {
            close(start_, *tempEnd_);
            triggered_ = false;
            tempEnd_.reset();
            candidates_.clear();
        }
    }

    void split(float p, std::int64_t pos) {
        if (candidates_.empty()) {
            close(start_, pos);
            triggered_ = false;
            tempEnd_.reset();
            return;
        }
        const CandidateSilence chosen = chooseSplit();
        close(start_, chosen.start);
        candidates_.clear();
        const std::int64_t resume = chosen.start + chosen.duration;
        tempEnd_.reset();
        if (resume >= pos) {
            triggered_ = false;
            return;
        }
        triggered_ = true;
        start_ = resume;
        if (p < offset_) {
            tempEnd_ = pos;
            minProb_ = p;
            if (minSilence_ == 0) {
                close(start_, pos);
                triggered_ = false;
                tempEnd_.reset();
            }
        }
    }

    // The longest candidate among those quiet enough (earliest on ties); failing that the
    // longest of all or the most recent one, as configured.
    CandidateSilence chooseSplit() const {
        const CandidateSilence* best = nullptr;
        for (const auto& candidate : candidates_) {
            if (candidate.minProbability <= config_.silenceThresholdForSplit &&
                (!best || candidate.duration > best->duration)) {
                best = &candidate;
            }
        }
        if (best) return *best;
        if (!config_.useMaxPossibleSilenceAtMaxSpeech) return candidates_.back();
        best = &candidates_.front();
        for (const auto& candidate : candidates_) {
            if (candidate.duration > best->duration) best = &candidate;
        }
        return *best;
    }

    void close(std::int64_t start, std::int64_t end) {
        if (start < end && end - start >= minSpeech_) regions_.push_back({start, std::min(end, total_)});
    }

    void pad() {
        if (regions_.empty()) return;
        regions_.front().start = std::max<std::int64_t>(regions_.front().start - pad_, 0);
        for (std::size_t k = 0; k + 1 < regions_.size(); ++k) {
            auto& current = regions_[k];
            auto& next = regions_[k + 1];
            const std::int64_t gap = next.start - current.end;
            const std::int64_t extension = gap < 2 * pad_ ? gap / 2 : pad_;
            current.end = std::min(current.end + extension, total_);
            next.start = std::max<std::int64_t>(next.start - extension, 0);
        }
        regions_.back().end = std::min(regions_.back().end + pad_, total_);
    }

    std::int64_t total_;
    const VadSegmentationConfig& config_;
    float onset_;
    float offset_;
    std::int64_t minSpeech_ = 0;
    std::int64_t minSilence_ = 0;
    std::int64_t minSilenceAtMax_ = 0;
    std::int64_t pad_ = 0;
    std::optional<std::int64_t> maxSpeech_;

    bool triggered_ = false;
    std::int64_t start_ = 0;
    std::optional<std::int64_t> tempEnd_;
    float minProb_ = 0;
    std::vector<CandidateSilence> candidates_;
    std::vector<SpeechSegmenter::Region> regions_;
};

}  // namespace

std::int64_t SpeechSegmenter::samplesOf(double seconds) {
    const double samples = std::trunc(seconds * sampleRate);
    if (!(samples > 0)) return 0;
    return samples >= static_cast<double>(kMaxSamples) ? kMaxSamples : static_cast<std::int64_t>(samples);
}

std::vector<SpeechSegmenter::Region> SpeechSegmenter::regions(std::span<const float> probabilities,
                                                              std::int64_t totalSamples,
                                                              const VadSegmentationConfig& config,
                                                              VadSegmentationConfig::Thresholds thresholds) {
    config.validate();
    if (probabilities.empty() || totalSamples < 1) return {};
    return Segmentation(totalSamples, config, thresholds).run(probabilities);
}

std::vector<VadSegment> SpeechSegmenter::segments(std::span<const float> probabilities, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config,
                                                  VadSegmentationConfig::Thresholds thresholds) {
    std::vector<VadSegment> result;
    for (const auto& region : regions(probabilities, totalSamples, config, thresholds)) {
        const std::int64_t start = std::clamp<std::int64_t>(region.start, 0, totalSamples);
        const std::int64_t end = std::clamp<std::int64_t>(region.end, start, totalSamples);
        result.push_back({static_cast<double>(start) / sampleRate, static_cast<double>(end) / sampleRate});
    }
    return result;
}

}  // namespace sonaric
