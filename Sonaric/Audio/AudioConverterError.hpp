#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include "Platform/Audio/AudioError.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class AudioConverterErrorCase {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
};

/// Why an audio conversion failed. `description()` (also `what()`) is the user-facing text.
class AudioConverterError : public foundation::CaseError<AudioConverterErrorCase> {
public:
    using Case = AudioConverterErrorCase;

    /// The platform converter failed; `underlying` is its error, when it gave one.
    static AudioConverterError conversionFailed(std::optional<audio::AudioError> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    /// The platform's error of `conversionFailed`.
    const std::optional<audio::AudioError>& underlyingError() const noexcept { return underlying_; }
    /// The status code of `sampleBufferCopyFailed`.
    std::int32_t status() const noexcept { return status_; }

private:
    AudioConverterError(Case errorCase, const std::string& description, std::optional<audio::AudioError> underlying,
                        std::int32_t status);

    std::optional<audio::AudioError> underlying_;
    std::int32_t status_;
};

}  // namespace sonaric
