#pragma once

#include "Platform/Foundation/Uuid.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <vector>

namespace sonaric {

/// One observed voice embedding of a speaker's history.
struct RawEmbedding {
    foundation::Uuid segmentId;
    std::vector<float> embedding;
    std::chrono::system_clock::time_point timestamp;

    RawEmbedding() = default;
    /// Stores `embedding` L2-normalised.
    RawEmbedding(foundation::Uuid segmentId, const std::vector<float>& embedding,
                 std::chrono::system_clock::time_point timestamp);

    bool operator==(const RawEmbedding&) const = default;
};

/// Dates in JSON: seconds relative to 2001-01-01 00:00:00 UTC, as a number.
double jsonDateValue(std::chrono::system_clock::time_point date);
std::chrono::system_clock::time_point dateFromJsonValue(double seconds);

/// Keys "segmentId" (36-character UUID text), "embedding", "timestamp", in this order; reading
/// requires all three and stores the embedding as it stands. Fails with nlohmann::json::exception
/// (a missing key or wrong type) or std::invalid_argument (a malformed UUID).
void to_json(nlohmann::ordered_json& json, const RawEmbedding& entry);
void from_json(const nlohmann::ordered_json& json, RawEmbedding& entry);

}  // namespace sonaric
