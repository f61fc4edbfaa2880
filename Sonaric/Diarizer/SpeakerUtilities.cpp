#include "Sonaric/Diarizer/SpeakerUtilities.hpp"

#include "Platform/Compute/RowKernels.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Support/StringUtils.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace sonaric {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

}  // namespace

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id_, std::optional<std::string> name_,
                                                               float duration_, std::vector<float> embedding_,
                                                               std::chrono::system_clock::time_point createdAt_,
                                                               std::chrono::system_clock::time_point updatedAt_)
    : id(std::move(id_)), duration(duration_), embedding(std::move(embedding_)), createdAt(createdAt_), updatedAt(updatedAt_) {
    name = name_ ? std::move(*name_) : "Speaker " + id;
}

float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size() || a.empty()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    const auto n = static_cast<std::int64_t>(a.size());
    const float dot = compute::rows::dot(a.data(), b.data(), n);
    const float sa = compute::rows::dot(a.data(), a.data(), n);
    const float sb = compute::rows::dot(b.data(), b.data(), n);
    if (!(sa > 0.0f) || !(sb > 0.0f)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    float similarity;
    if (std::abs(sa - 1.0f) < unitLengthTolerance && std::abs(sb - 1.0f) < unitLengthTolerance) {
        similarity = dot;
    } else {
        similarity = dot / (std::sqrt(sa) * std::sqrt(sb));
    }
    if (similarity <= -1.0f) return 2.0f;
    if (std::isnan(similarity)) return similarity;
    return 1.0f - std::min(similarity, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    float sum = 0.0f;
    for (float v : embedding) sum += v * v;
    const float magnitude = std::sqrt(sum);
    if (!(magnitude > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + StringUtils::decimalText(magnitude));
        return false;
    }
    if (std::any_of(embedding.begin(), embedding.end(), [](float v) { return !std::isfinite(v); })) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::makeAssignmentDecision(float distance, float segmentDuration,
                                                                              const AssignmentConfig& config) {
    AssignmentDecision d;
    d.confidence = 1.0f - distance;
    if (distance < veryHighConfidenceDistance) {
        d.shouldAssign = true;
        d.shouldUpdate = !(segmentDuration < config.minSpeakerDuration);
        d.reason = "Very high confidence match";
    } else if (distance < config.maxDistanceForAssignment && segmentDuration >= config.minSegmentDuration) {
        d.shouldAssign = true;
        d.shouldUpdate = segmentDuration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
        d.reason = "Sufficient confidence and duration";
    } else {
        d.reason = distance >= config.maxDistanceForAssignment ? "Distance too far" : "Duration too short";
    }
    return d;
}

std::pair<std::shared_ptr<Speaker>, float> SpeakerUtilities::findClosestSpeaker(
    const std::vector<float>& embedding, const std::vector<std::shared_ptr<Speaker>>& speakers) {
    std::shared_ptr<Speaker> best;
    float bestDistance = infinity;
    for (const auto& speaker : speakers) {
        const float distance = cosineDistance(embedding, speaker->currentEmbedding);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = speaker;
        }
    }
    return {best, bestDistance};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::prepareSpeakerCreation(const std::string& id,
                                                                                 const std::optional<std::string>& name,
                                                                                 const std::vector<float>& embedding,
                                                                                 float duration,
                                                                                 const AssignmentConfig& config) {
    if (!(duration >= config.minSpeakerDuration)) {
        return SpeakerCreationFailure{"Duration " + StringUtils::decimalText(duration) + " < minimum " +
                                      StringUtils::decimalText(config.minSpeakerDuration)};
    }
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    }
    const auto now = std::chrono::system_clock::now();
    return SpeakerCreationParams(id, name, duration, l2Normalize(embedding), now, now);
}

std::shared_ptr<Speaker> SpeakerUtilities::createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                         const std::vector<float>& embedding, float duration,
                                                         const AssignmentConfig& config) {
    auto result = prepareSpeakerCreation(id, name, embedding, duration, config);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return nullptr;
    }
    const auto& p = std::get<SpeakerCreationParams>(result);
    return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbeddingEMA(const std::vector<float>& current,
                                                                       const std::vector<float>& newEmbedding, float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, minEmbeddingMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    const auto c = l2Normalize(current);
    const auto n = l2Normalize(newEmbedding);
    std::vector<float> out(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) out[i] = alpha * c[i] + (1.0f - alpha) * n[i];
    return l2Normalize(out);
}

std::optional<SpeakerUtilities::AppendResult> SpeakerUtilities::appendRawEmbedding(
    std::vector<RawEmbedding> embeddings, foundation::Uuid segmentId, const std::vector<float>& embedding,
    std::chrono::system_clock::time_point timestamp, int maxCount) {
    if (!validateEmbedding(embedding, minEmbeddingMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId.toString());
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, embedding, timestamp);
    if (static_cast<long long>(embeddings.size()) >= maxCount && !embeddings.empty()) embeddings.erase(embeddings.begin());
    embeddings.push_back(std::move(entry));
    const bool recalc = embeddings.size() > 2;
    return AppendResult{std::move(embeddings), recalc};
}

SpeakerUtilities::RemoveResult SpeakerUtilities::removeRawEmbedding(foundation::Uuid segmentId,
                                                                    std::vector<RawEmbedding> embeddings) {
    const auto it = std::find_if(embeddings.begin(), embeddings.end(),
                                 [&](const RawEmbedding& e) { return e.segmentId == segmentId; });
    if (it == embeddings.end()) return RemoveResult{std::move(embeddings), std::nullopt, false};
    RawEmbedding removed = *it;
    embeddings.erase(it);
    const bool notEmpty = !embeddings.empty();
    return RemoveResult{std::move(embeddings), std::move(removed), notEmpty};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerEmbedding(
    const std::vector<float>& currentEmbedding, const std::vector<RawEmbedding>& rawEmbeddings,
    const std::vector<float>& newEmbedding, foundation::Uuid segmentId, float currentDuration, float segmentDuration,
    float alpha, float minDuration) {
    if (!(segmentDuration >= minDuration)) return std::nullopt;
    if (!validateEmbedding(newEmbedding, minEmbeddingMagnitude)) return std::nullopt;
    const auto n = l2Normalize(newEmbedding);
    auto appended = appendRawEmbedding(rawEmbeddings, segmentId, n, std::chrono::system_clock::now(), maxRawEmbeddings);
    SpeakerUpdateResult result;
    result.updatedRawEmbeddings = appended ? std::move(appended->embeddings) : rawEmbeddings;
    result.updatedMainEmbedding = updateEmbeddingEMA(currentEmbedding, n, alpha);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = result.updatedRawEmbeddings.size() > 2;
    return result;
}

SpeakerUtilities::MergeResult SpeakerUtilities::mergeRawEmbeddings(const std::vector<RawEmbedding>& first,
                                                                   const std::vector<RawEmbedding>& second, int maxCount,
                                                                   float firstDuration, float secondDuration) {
    std::vector<RawEmbedding> joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    const auto cap = static_cast<std::size_t>(std::max(maxCount, 0));
    if (joined.size() > cap) {
        std::stable_sort(joined.begin(), joined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        joined.resize(cap);
    }
    std::vector<std::vector<float>> vectors;
    vectors.reserve(joined.size());
    for (const auto& e : joined) vectors.push_back(e.embedding);
    MergeResult result;
    result.mainEmbedding = averageEmbedding(vectors);
    result.embeddings = std::move(joined);
    result.totalDuration = firstDuration + secondDuration;
    return result;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbedding(const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t d = embeddings.front().size();
    std::vector<float> sum(d, 0.0f);
    int count = 0;
    for (const auto& e : embeddings) {
        if (e.size() != d) continue;
        for (std::size_t i = 0; i < d; ++i) sum[i] += e[i];
        ++count;
    }
    for (float& v : sum) v /= static_cast<float>(count);
    return l2Normalize(sum);
}

}  // namespace sonaric
