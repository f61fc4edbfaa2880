#pragma once

#include <cstdint>
#include <string>
#include <optional>

namespace sonaric {

/// Window geometry and confirmation rule of the sliding-window streaming recogniser: each
/// window holds `leftContextSeconds` of already transcribed audio, a centre chunk of
/// `chunkSeconds` and `rightContextSeconds` of audio that follows it.
struct StreamingAsrConfig {
    double chunkSeconds = 15.0;
    /// Carried for callers; the sliding-window recogniser does not read it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 10.0;
    double rightContextSeconds = 2.0;
    /// Audio received since the start or last reset below which no window is confirmed.
    double minContextForConfirmation = 10.0;
    /// Lowest window confidence (0 to 1) at which a window is confirmed.
    double confirmationThreshold = 0.85;

    /// Window samples that follow from the seconds, at 16 kHz, truncated toward zero.
    struct Samples {
        std::int64_t chunk = 0;
        std::int64_t left = 0;
        std::int64_t right = 0;
    };

    static StreamingAsrConfig makeDefault();
    static StreamingAsrConfig streaming();
    /// chunk = chunkDuration, hypothesis = min(chunkDuration / 2, 1) (1 for NaN), left 10,
    /// right 2, minimum context 10. Nothing is validated.
    static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);
    /// The same configuration as custom(chunkDuration, confirmationThreshold).
    static StreamingAsrConfig withThreshold(double confirmationThreshold, double chunkDuration);

    /// The first broken rule, or nothing when every seconds value is finite and not negative, the
    /// sample counts fit 64 bits and the chunk holds at least one sample (otherwise the window
    /// could never advance).
    std::optional<std::string> validationError() const;
    /// Throws StreamingAsrError::invalidConfiguration with validationError() when there is one.
    void validate() const;
    /// The window in samples of a configuration that validate() accepts; throws as validate() does.
    Samples validatedSamples() const;

    bool operator==(const StreamingAsrConfig&) const = default;
};

}  // namespace sonaric
