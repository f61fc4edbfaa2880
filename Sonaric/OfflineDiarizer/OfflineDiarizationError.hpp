#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// The errors of offline diarization. `description()` (also `what()`) is the case's prefix
/// followed by the payload, or "No speech detected in audio".
class OfflineDiarizationError : public std::runtime_error {
public:
    enum class Case { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

    static OfflineDiarizationError modelNotLoaded(const std::string& name);
    static OfflineDiarizationError invalidConfiguration(const std::string& text);
    static OfflineDiarizationError invalidBatchSize(const std::string& text);
    static OfflineDiarizationError processingFailed(const std::string& text);
    static OfflineDiarizationError exportFailed(const std::string& text);
    static OfflineDiarizationError noSpeechDetected();

    Case errorCase() const noexcept { return case_; }
    /// The payload; empty for `noSpeechDetected`.
    const std::string& payload() const noexcept { return payload_; }
    std::string description() const { return what(); }

private:
    OfflineDiarizationError(Case errorCase, const std::string& prefix, std::string payload);

    Case case_;
    std::string payload_;
};

}  // namespace sonaric
