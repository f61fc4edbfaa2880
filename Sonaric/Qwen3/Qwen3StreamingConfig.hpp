#pragma once

#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"

#include <optional>
#include <string>

namespace sonaric {

/// When the Qwen3 streaming manager re-transcribes its buffer, and how much of it.
struct Qwen3StreamingConfig {
    /// Buffered audio needed before any transcription.
    double minAudioSeconds = 1.0;
    /// New audio needed since the last transcription before the next one.
    double chunkSeconds = 2.0;
    /// Longest buffer that is transcribed; older samples are dropped first. Must be finite and
    /// not negative.
    double maxAudioSeconds = 30.0;
    /// Language hint for every transcription; none lets the model choose.
    std::optional<Qwen3AsrConfig::Language> language;

    static Qwen3StreamingConfig defaults() { return {}; }

    /// The first broken rule (a maxAudioSeconds that is not finite or is negative), or nothing.
    std::optional<std::string> validationError() const;
    /// Throws std::invalid_argument with validationError() when there is one.
    void validate() const;
    bool operator==(const Qwen3StreamingConfig&) const = default;
};

}  // namespace sonaric
