#pragma once

#include "Platform/Foundation/CaseError.hpp"
#include "Sonaric/ASR/AudioSource.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class StreamingAsrErrorCase {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
};

/// Errors of the streaming recognisers. `description()` (also `what()`) is the user-facing text.
class StreamingAsrError : public foundation::CaseError<StreamingAsrErrorCase> {
public:
    using Case = StreamingAsrErrorCase;

    /// "A stream already exists for source: " + "microphone" or "system".
    static StreamingAsrError streamAlreadyExists(AudioSource source);
    /// "Audio buffer processing failed: " + the underlying error's description.
    static StreamingAsrError audioBufferProcessingFailed(std::exception_ptr error);
    /// "Audio conversion failed: " + the underlying error's description.
    static StreamingAsrError audioConversionFailed(std::exception_ptr error);
    /// "Model processing failed: " + the underlying error's description.
    static StreamingAsrError modelProcessingFailed(std::exception_ptr error);
    /// "Invalid configuration: " + message.
    static StreamingAsrError invalidConfiguration(const std::string& message);
    /// "ASR models have not been loaded".
    static StreamingAsrError modelsNotLoaded();
    /// "Audio buffer overflow occurred".
    static StreamingAsrError bufferOverflow();

    /// The wrapped error of the three cases that carry one.
    std::exception_ptr underlying() const noexcept { return underlying_; }
    /// The case name, as the recovery log prints it.
    const char* caseName() const noexcept;

private:
    StreamingAsrError(Case errorCase, const std::string& description, std::exception_ptr underlying = nullptr);

    std::exception_ptr underlying_;
};

/// "microphone" or "system".
const char* audioSourceName(AudioSource source);

}  // namespace sonaric
