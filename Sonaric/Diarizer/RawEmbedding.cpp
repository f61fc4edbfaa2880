#include "Sonaric/Diarizer/RawEmbedding.hpp"

#include "Platform/Foundation/JsonReading.hpp"
#include "Sonaric/Support/StringUtils.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace sonaric {

namespace {

// 2001-01-01 00:00:00 UTC in Unix seconds: the reference date of stored speaker files.
constexpr std::int64_t referenceDateUnixSeconds = 978307200;
// Whole seconds from 1970 that leave room for a fraction within the clock's 64-bit nanoseconds.
constexpr double clockLimitSeconds = 9'223'372'035.0;

}  // namespace

RawEmbedding::RawEmbedding(foundation::Uuid segmentId_, const std::vector<float>& embedding_,
                           std::chrono::system_clock::time_point timestamp_)
    : segmentId(segmentId_), embedding(l2Normalize(embedding_)), timestamp(timestamp_) {}

double jsonDateValue(std::chrono::system_clock::time_point date) {
    // Whole seconds and the fraction apart, so that the subtraction loses nothing.
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
    const auto whole = nanoseconds / 1'000'000'000 - (nanoseconds % 1'000'000'000 < 0 ? 1 : 0);
    const auto fraction = nanoseconds - whole * 1'000'000'000;
    return static_cast<double>(whole - referenceDateUnixSeconds) + static_cast<double>(fraction) / 1e9;
}

std::chrono::system_clock::time_point dateFromJsonValue(double seconds) {
    // The clock counts 64-bit nanoseconds from 1970, about 292 years either way; a date it cannot
    // hold is refused like any bad value (2001 + 8.3e9 s would overflow it).
    const double whole = std::floor(seconds);
    const double unixWhole = whole + static_cast<double>(referenceDateUnixSeconds);
    if (!std::isfinite(seconds) || !(std::abs(unixWhole) <= clockLimitSeconds)) {
        throw std::invalid_argument("date is not a number of seconds the clock can hold: " + StringUtils::decimalText(seconds));
    }
    const auto fraction = std::llround((seconds - whole) * 1e9);
    const auto unix = std::chrono::seconds(static_cast<std::int64_t>(whole) + referenceDateUnixSeconds);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(unix + std::chrono::nanoseconds(fraction)));
}

void to_json(nlohmann::ordered_json& json, const RawEmbedding& entry) {
    json = nlohmann::ordered_json{{"segmentId", entry.segmentId.toString()},
                                  {"embedding", entry.embedding},
                                  {"timestamp", jsonDateValue(entry.timestamp)}};
}

void from_json(const nlohmann::ordered_json& json, RawEmbedding& entry) {
    const auto text = json.at("segmentId").get<std::string>();
    const auto uuid = foundation::Uuid::fromString(text);
    if (!uuid) throw std::invalid_argument("segmentId is not a UUID: " + foundation::JsonReading::cut(text, 64));
    auto embedding = json.at("embedding").get<std::vector<float>>();
    const auto timestamp = dateFromJsonValue(json.at("timestamp").get<double>());
    entry.segmentId = *uuid;
    entry.embedding = std::move(embedding);
    entry.timestamp = timestamp;
}

}  // namespace sonaric
