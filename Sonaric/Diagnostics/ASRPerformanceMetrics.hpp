#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace sonaric {

/// One recognition run's timings, speed and memory. Encoded as JSON with the field names as
/// keys; `gpuUtilization` is written only when present and may be missing when read.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;     ///< seconds in the preprocessor model
    double encoderTime = 0;          ///< seconds in the encoder model
    double decoderTime = 0;          ///< seconds in decoding
    double totalProcessingTime = 0;  ///< seconds for the whole run
    float rtfx = 0;                  ///< audio seconds per processing second
    float peakMemoryMB = 0;          ///< peak resident memory, bytes / 1024 / 1024
    std::optional<float> gpuUtilization;  ///< percent

    /// A multi-line description, one figure per line, without a final line feed.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(nlohmann::json& json, const ASRPerformanceMetrics& metrics);
/// Throws nlohmann::json::exception when a required field is missing or of the wrong type.
void from_json(const nlohmann::json& json, ASRPerformanceMetrics& metrics);

}  // namespace sonaric
