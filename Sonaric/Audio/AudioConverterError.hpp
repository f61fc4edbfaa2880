#pragma once

#include "Platform/Audio/AudioError.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace sonaric {

/// Why an audio conversion failed. `description()` (also `what()`) is the user-facing text.
class AudioConverterError : public std::runtime_error {
public:
    enum class Case {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    /// The platform converter failed; `underlying` is its error, when it gave one.
    static AudioConverterError conversionFailed(std::optional<audio::AudioError> underlying);
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
    static AudioConverterError failedToCreateConverter();
    static AudioConverterError failedToCreateBuffer();
    static AudioConverterError sampleBufferFormatMissing();
    static AudioConverterError failedToCreateSourceFormat();

    Case errorCase() const noexcept { return case_; }
    /// The platform's error of `conversionFailed`.
    const std::optional<audio::AudioError>& underlyingError() const noexcept { return underlying_; }
    /// The status code of `sampleBufferCopyFailed`.
    std::int32_t status() const noexcept { return status_; }
    std::string description() const { return what(); }

private:
    AudioConverterError(Case errorCase, const std::string& description, std::optional<audio::AudioError> underlying,
                        std::int32_t status);

    Case case_;
    std::optional<audio::AudioError> underlying_;
    std::int32_t status_;
};

}  // namespace sonaric
