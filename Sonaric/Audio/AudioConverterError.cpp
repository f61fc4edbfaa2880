#include "Sonaric/Audio/AudioConverterError.hpp"

#include <utility>

namespace sonaric {

AudioConverterError::AudioConverterError(Case errorCase, const std::string& description,
                                         std::optional<audio::AudioError> underlying, std::int32_t status)
    : CaseError(errorCase, description), underlying_(std::move(underlying)), status_(status) {}

AudioConverterError AudioConverterError::conversionFailed(std::optional<audio::AudioError> underlying) {
    const std::string detail = underlying ? underlying->description() : "Unknown error";
    return AudioConverterError(Case::conversionFailed, "Audio conversion failed: " + detail, std::move(underlying), 0);
}

AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
    return AudioConverterError(Case::sampleBufferCopyFailed,
                               "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")",
                               std::nullopt, status);
}

AudioConverterError AudioConverterError::failedToCreateConverter() {
    return AudioConverterError(Case::failedToCreateConverter, "Failed to create audio converter", std::nullopt, 0);
}

AudioConverterError AudioConverterError::failedToCreateBuffer() {
    return AudioConverterError(Case::failedToCreateBuffer, "Failed to create conversion buffer", std::nullopt, 0);
}

AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
    return AudioConverterError(Case::sampleBufferFormatMissing,
                               "Sample buffer is missing a valid audio format description.", std::nullopt, 0);
}

AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
    return AudioConverterError(Case::failedToCreateSourceFormat,
                               "Failed to create a source audio format description for CMSampleBuffer.", std::nullopt,
                               0);
}

}  // namespace sonaric
