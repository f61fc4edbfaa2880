#include "Sonaric/Diarizer/RawEmbedding.hpp"

#include "Sonaric/Support/VectorMath.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace sonaric {

namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds: the reference date of stored speaker files.
constexpr double referenceDateUnixSeconds = 978307200.0;

}  // namespace

RawEmbedding::RawEmbedding(foundation::Uuid segmentId_, const std::vector<float>& embedding_,
                           std::chrono::system_clock::time_point timestamp_)
    : segmentId(segmentId_), embedding(l2Normalize(embedding_)), timestamp(timestamp_) {}

double jsonDateValue(std::chrono::system_clock::time_point date) {
    const double unix = std::chrono::duration<double>(date.time_since_epoch()).count();
    return unix - referenceDateUnixSeconds;
}

std::chrono::system_clock::time_point dateFromJsonValue(double seconds) {
    if (!std::isfinite(seconds)) throw std::invalid_argument("date is not a finite number of seconds");
    const std::chrono::duration<double> unix(seconds + referenceDateUnixSeconds);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(unix));
}

void to_json(nlohmann::ordered_json& json, const RawEmbedding& entry) {
    json = nlohmann::ordered_json{{"segmentId", entry.segmentId.toString()},
                                  {"embedding", entry.embedding},
                                  {"timestamp", jsonDateValue(entry.timestamp)}};
}

void from_json(const nlohmann::ordered_json& json, RawEmbedding& entry) {
    const auto text = json.at("segmentId").get<std::string>();
    const auto uuid = foundation::Uuid::fromString(text);
    if (!uuid) throw std::invalid_argument("segmentId is not a UUID: " + text);
    auto embedding = json.at("embedding").get<std::vector<float>>();
    const auto timestamp = dateFromJsonValue(json.at("timestamp").get<double>());
    entry.segmentId = *uuid;
    entry.embedding = std::move(embedding);
    entry.timestamp = timestamp;
}

}  // namespace sonaric
