#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace sonaric {

/// One emitted token with its place in time.
struct TokenTiming {
    /// The token's vocabulary piece as shown to users (word-start mark turned into a space).
    std::string token;
    int tokenId = 0;
    /// Seconds from the start of the audio.
    double startTime = 0;
    double endTime = 0;
    /// 0 to 1.
    float confidence = 0;

    bool operator==(const TokenTiming&) const = default;
};

/// Keys "token", "tokenId", "startTime", "endTime", "confidence", all required when read
/// (nlohmann::json::exception otherwise); other keys are ignored.
void to_json(nlohmann::json& json, const TokenTiming& timing);
void from_json(const nlohmann::json& json, TokenTiming& timing);

}  // namespace sonaric
