#pragma once

#include "Sonaric/Diarizer/RawEmbedding.hpp"
#include "Sonaric/Diarizer/Speaker.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace sonaric {

/// Stateless operations behind matching voices to speakers: cosine distance, embedding quality,
/// the assignment decision, speaker creation, moving-average updates and history bookkeeping.
/// Every operation may run on any thread; logging goes to the category "SpeakerUtilities".
class SpeakerUtilities {
public:
    SpeakerUtilities() = delete;

    static constexpr float minEmbeddingMagnitude = 0.1f;
    static constexpr float veryHighConfidenceDistance = 0.2f;
    static constexpr float unitLengthTolerance = 0.001f;
    static constexpr int maxRawEmbeddings = 50;

    struct AssignmentConfig {
        float maxDistanceForAssignment = 0.65f;
        float maxDistanceForUpdate = 0.45f;
        float minSpeakerDuration = 4.0f;
        float minSegmentDuration = 1.0f;

        static AssignmentConfig defaults() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static AssignmentConfig strict() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;
        std::string reason;
    };

    struct SpeakerCreationParams {
        std::string id;
        std::string name;
        float duration = 0;
        std::vector<float> embedding;
        std::chrono::system_clock::time_point createdAt;
        std::chrono::system_clock::time_point updatedAt;

        /// An absent name becomes "Speaker <id>".
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                              std::chrono::system_clock::time_point createdAt,
                              std::chrono::system_clock::time_point updatedAt);
    };

    struct SpeakerCreationFailure {
        std::string reason;
    };
    /// `success` (the parameters) or `failure(reason:)`.
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct AppendResult {
        std::vector<RawEmbedding> embeddings;
        bool shouldRecalculate = false;
    };

    struct RemoveResult {
        std::vector<RawEmbedding> embeddings;
        std::optional<RawEmbedding> removed;
        bool notEmpty = false;
    };

    struct MergeResult {
        std::vector<RawEmbedding> embeddings;
        std::optional<std::vector<float>> mainEmbedding;
        float totalDuration = 0;
    };

    /// In [0, 2]; +infinity (logged) for different or empty lengths and zero magnitudes.
    static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
    static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = minEmbeddingMagnitude);
    static AssignmentDecision makeAssignmentDecision(float distance, float segmentDuration,
                                                     const AssignmentConfig& config = AssignmentConfig::defaults());
    /// The first speaker of strictly smallest distance; none and +infinity for an empty list.
    static std::pair<std::shared_ptr<Speaker>, float> findClosestSpeaker(
        const std::vector<float>& embedding, const std::vector<std::shared_ptr<Speaker>>& speakers);
    static SpeakerCreationResult prepareSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                                        const std::vector<float>& embedding, float duration,
                                                        const AssignmentConfig& config = AssignmentConfig::defaults());
    static std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                  const std::vector<float>& embedding, float duration,
                                                  const AssignmentConfig& config = AssignmentConfig::defaults());
    /// alpha weighs the current embedding; nothing (logged) for mismatched or weak input.
    static std::optional<std::vector<float>> updateEmbeddingEMA(const std::vector<float>& current,
                                                                const std::vector<float>& newEmbedding, float alpha);
    /// maxCount must be at least 1.
    static std::optional<AppendResult> appendRawEmbedding(std::vector<RawEmbedding> embeddings, foundation::Uuid segmentId,
                                                          const std::vector<float>& embedding,
                                                          std::chrono::system_clock::time_point timestamp, int maxCount);
    static RemoveResult removeRawEmbedding(foundation::Uuid segmentId, std::vector<RawEmbedding> embeddings);
    static std::optional<SpeakerUpdateResult> updateSpeakerEmbedding(
        const std::vector<float>& currentEmbedding, const std::vector<RawEmbedding>& rawEmbeddings,
        const std::vector<float>& newEmbedding, foundation::Uuid segmentId, float currentDuration, float segmentDuration,
        float alpha, float minDuration);
    /// maxCount must not be negative.
    static MergeResult mergeRawEmbeddings(const std::vector<RawEmbedding>& first, const std::vector<RawEmbedding>& second,
                                          int maxCount, float firstDuration, float secondDuration);
    static std::optional<std::vector<float>> averageEmbedding(const std::vector<std::vector<float>>& embeddings);
};

}  // namespace sonaric
