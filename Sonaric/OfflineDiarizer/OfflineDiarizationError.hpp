#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class OfflineDiarizationErrorCase { modelNotLoaded, invalidConfiguration, invalidBatchSize, processingFailed, exportFailed, noSpeechDetected };

/// The errors of offline diarization. `description()` (also `what()`) is the case's prefix
/// followed by the payload, or "No speech detected in audio".
class OfflineDiarizationError : public foundation::CaseError<OfflineDiarizationErrorCase> {
public:
    using Case = OfflineDiarizationErrorCase;

    static OfflineDiarizationError modelNotLoaded(const std::string& name);
    static OfflineDiarizationError invalidConfiguration(const std::string& text);
    static OfflineDiarizationError invalidBatchSize(const std::string& text);
    static OfflineDiarizationError processingFailed(const std::string& text);
    static OfflineDiarizationError exportFailed(const std::string& text);
    static OfflineDiarizationError noSpeechDetected();

    /// The payload; empty for `noSpeechDetected`.
    const std::string& payload() const noexcept { return payload_; }

private:
    OfflineDiarizationError(Case errorCase, const std::string& prefix, std::string payload);

    std::string payload_;
};

}  // namespace sonaric
