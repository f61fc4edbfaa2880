#include "Sonaric/OfflineDiarizer/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace sonaric {

namespace {

struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    int64_t frameCount = 0;
};

float clamp01(float value) { return value < 0 ? 0.0f : value > 1 ? 1.0f : value; }

void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
}

}  // namespace

OfflineReconstruction::OfflineReconstruction(OfflineDiarizerConfig config)
    : config_(std::move(config)), logger_("OfflineReconstruction") {}

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& assignments,
    const std::vector<std::vector<double>>& centroids) const {
    const double f = segmentation.frameDuration;
    if (segmentation.numChunks <= 0 || segmentation.numFrames <= 0 || !(f > 0)) return {};
    const auto chunkCount = static_cast<size_t>(segmentation.numChunks);
    const size_t clusterCount = std::max<size_t>(centroids.size(), 1);

    auto offsetOf = [&](size_t j) {
        return j < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[j]
                                                    : static_cast<double>(j) * config_.segmentation.windowDurationSeconds;
    };
    double extent = 0;
    for (size_t j = 0; j < chunkCount; ++j) {
        extent = std::max(extent, offsetOf(j) + f * static_cast<double>(segmentation.numFrames));
    }
    const double frames = std::ceil(extent / f);
    // A grid this long means a frame duration tiny against the offsets: refuse rather than allocate.
    if (!(frames < 1e9)) {
        logger_.error("Reconstruction grid too long; no segments");
        return {};
    }
    const size_t gridLength = std::max<size_t>(static_cast<size_t>(std::max(frames, 0.0)), 1);

    std::vector<double> activationSum(gridLength * clusterCount, 0.0), activationCount(gridLength * clusterCount, 0.0);
    std::vector<double> weightSum(gridLength, 0.0), coverage(gridLength, 0.0);
    std::vector<double> frameWeight(clusterCount);
    for (size_t j = 0; j < chunkCount && j < segmentation.speakerWeights.size(); ++j) {
        const auto& chunk = segmentation.speakerWeights[j];
        if (chunk.empty()) continue;
        const std::vector<int64_t> noClusters(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), -2);
        const auto& row = j < assignments.size() ? assignments[j] : noClusters;
        const double offset = offsetOf(j);
        for (size_t i = 0; i < chunk.size(); ++i) {
            const double position = std::round((offset + f * static_cast<double>(i)) / f);
            const auto g = static_cast<size_t>(std::clamp(position, 0.0, static_cast<double>(gridLength - 1)));
            std::fill(frameWeight.begin(), frameWeight.end(), 0.0);
            const auto& weights = chunk[i];
            for (size_t s = 0; s < row.size() && s < weights.size(); ++s) {
                const int64_t a = row[s];
                if (a >= 0 && static_cast<size_t>(a) < clusterCount && weights[s] > frameWeight[static_cast<size_t>(a)]) {
                    frameWeight[static_cast<size_t>(a)] = weights[s];
                }
            }
            double sum = 0;
            for (float w : weights) sum += w;
            weightSum[g] += sum;
            coverage[g] += 1;
            for (size_t c = 0; c < clusterCount; ++c) {
                if (frameWeight[c] > 0) {
                    activationSum[g * clusterCount + c] += frameWeight[c];
                    activationCount[g * clusterCount + c] += 1;
                }
            }
        }
    }

    const auto maxSpeakers = static_cast<int64_t>(
        std::min<size_t>(static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0)), clusterCount));
    std::vector<int64_t> speakerCount(gridLength, 0);
    std::map<int64_t, int64_t> histogram;
    for (size_t t = 0; t < gridLength; ++t) {
        if (coverage[t] <= 0) continue;
        const double rounded = std::nearbyint(weightSum[t] / coverage[t]);  // halves to even
        speakerCount[t] = std::clamp<int64_t>(static_cast<int64_t>(rounded), 0, maxSpeakers);
        ++histogram[speakerCount[t]];
    }
    if (!histogram.empty()) {
        std::string line = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [count, frameTotal] : histogram) {
            if (!first) line += ", ";
            first = false;
            line += std::to_string(count) + ":" + std::to_string(frameTotal);
        }
        logger_.debug(line);
    }

    std::vector<TimedSpeakerSegment> segments;
    auto emit = [&](size_t cluster, const Accumulator& run) {
        float quality = run.frameCount > 0 ? static_cast<float>(run.scoreSum / static_cast<double>(run.frameCount)) : 0;
        std::vector<float> embedding;
        if (cluster < centroids.size()) {
            embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
        } else if (!centroids.empty()) {
            embedding.assign(centroids[0].size(), 0.0f);
        }
        segments.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), static_cast<float>(run.start),
                              static_cast<float>(run.end), clamp01(quality));
    };
    std::map<size_t, Accumulator> open;
    std::vector<size_t> order(clusterCount);
    std::vector<char> active(clusterCount);
    for (size_t t = 0; t < gridLength; ++t) {
        const double tau = f * static_cast<double>(t);
        std::fill(active.begin(), active.end(), 0);
        const int64_t m = speakerCount[t];
        if (m > 0) {
            std::iota(order.begin(), order.end(), 0);
            const double* sums = activationSum.data() + t * clusterCount;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sums[a] > sums[b]; });
            for (size_t r = 0; r < std::min<size_t>(clusterCount, static_cast<size_t>(m)); ++r) active[order[r]] = 1;
        }
        for (auto it = open.begin(); it != open.end();) {
            if (!active[it->first]) {
                if (it->second.start < tau) {
                    Accumulator closed = it->second;
                    closed.end = tau;
                    emit(it->first, closed);
                }
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (size_t k = 0; k < clusterCount; ++k) {
            if (!active[k]) continue;
            const double count = activationCount[t * clusterCount + k];
            const double score = count > 0 ? activationSum[t * clusterCount + k] / count : 0.0;
            auto [it, inserted] = open.try_emplace(k, Accumulator{tau, tau + f, score, 1});
            if (!inserted) {
                it->second.end = tau + f;
                it->second.scoreSum += score;
                it->second.frameCount += 1;
            }
        }
    }
    for (const auto& [cluster, run] : open) {
        if (run.start < run.end) emit(cluster, run);
    }

    const double maxGap = std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
    return filterSegments(mergeGaps(std::move(segments), maxGap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeGaps(std::vector<TimedSpeakerSegment> segments,
                                                                  double maxGap) const {
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> result;
    TimedSpeakerSegment current = segments[0];
    for (size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        const double gap = static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (next.speakerId == current.speakerId && gap <= maxGap) {
            const double d1 = static_cast<double>(current.endTimeSeconds - current.startTimeSeconds);
            const double d2 = static_cast<double>(next.endTimeSeconds - next.startTimeSeconds);
            const float quality = d1 + d2 > 0 ? static_cast<float>((d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2))
                                              : (current.qualityScore + next.qualityScore) / 2;
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds), clamp01(quality));
        } else {
            result.push_back(current);
            current = next;
        }
    }
    result.push_back(current);
    return result;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::filterSegments(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config_.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= minimum) kept.push_back(std::move(segment));
    }
    return config_.embedding.excludeOverlap ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& segment : segments) {
        const float s = segment.startTimeSeconds, e = segment.endTimeSeconds;
        const float start = kept.empty() ? s : std::max(s, kept.back().endTimeSeconds);
        if (start >= e || e - start < minimum) continue;
        const float ratio = e - s > 0 ? (e - start) / (e - s) : 1.0f;
        kept.emplace_back(segment.speakerId, segment.embedding, start, e,
                          std::max(0.0f, std::min(1.0f, ratio * segment.qualityScore)));
    }
    return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::speakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::pair<std::vector<float>, size_t>> sums;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId, std::vector<float>(segment.embedding.size(), 0.0f), 0);
        if (it->second.first.size() != segment.embedding.size()) {
            throw std::invalid_argument("embeddings of one speaker with different lengths");
        }
        for (size_t i = 0; i < segment.embedding.size(); ++i) it->second.first[i] += segment.embedding[i];
        ++it->second.second;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, entry] : sums) {
        const float scale = 1.0f / static_cast<float>(entry.second);
        for (float& v : entry.first) v *= scale;
        database[id] = std::move(entry.first);
    }
    return database;
}

}  // namespace sonaric
