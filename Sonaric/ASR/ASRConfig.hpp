#pragma once

#include "Sonaric/ASR/TdtConfig.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonaric {

/// The offline recogniser's configuration.
struct ASRConfig {
    /// Sample rate, in Hz, of the audio the recogniser takes.
    int sampleRate = 16000;
    TdtConfig tdtConfig = TdtConfig::defaults();
    /// Whether a long audio file may be transcribed from a disk-backed sample source instead of
    /// being loaded whole.
    bool streamingEnabled = true;
    /// Samples (30 s at 16 kHz) above which a file takes the disk-backed path.
    std::int64_t streamingThreshold = 480000;

    /// The defaults above (built once, handed out as a copy).
    static ASRConfig defaults();

    /// What is wrong with this configuration, naming the first broken rule, or nothing when it is
    /// usable: a positive sample rate, a streaming threshold not below zero, and usable decoder
    /// settings (their rule prefixed "tdtConfig.").
    std::optional<std::string> validationError() const;
    /// Throws std::invalid_argument with validationError() when there is one. The recogniser
    /// and the decoder refuse a configuration this way when they are made.
    void validate() const;

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace sonaric
