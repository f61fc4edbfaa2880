#include "Sonaric/ASR/ASRError.hpp"

namespace sonaric {

ASRError::ASRError(Case errorCase, const std::string& description)
    : CaseError(errorCase, description) {}

ASRError ASRError::processingFailed(const std::string& text) {
    ASRError error(Case::processingFailed, "ASR processing failed: " + text);
    error.text_ = text;
    return error;
}

ASRError ASRError::unsupportedPlatform(const std::string& text) {
    ASRError error(Case::unsupportedPlatform, text);
    error.text_ = text;
    return error;
}

ASRError ASRError::streamingConversionFailed(std::exception_ptr underlying) {
    ASRError error(Case::streamingConversionFailed, "Streaming audio conversion failed: " + foundation::describe(underlying));
    error.underlying_ = underlying;
    return error;
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& url, std::exception_ptr underlying) {
    ASRError error(Case::fileAccessFailed,
                   "Failed to access audio file at " + url.string() + ": " + foundation::describe(underlying));
    error.url_ = url;
    error.underlying_ = underlying;
    return error;
}

ASRError ASRError::notInitialized() {
    return ASRError(Case::notInitialized, "AsrManager not initialized. Call initialize() first.");
}

ASRError ASRError::invalidAudioData() {
    return ASRError(Case::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}

ASRError ASRError::modelLoadFailed() {
    return ASRError(Case::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}

ASRError ASRError::modelCompilationFailed() {
    return ASRError(Case::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace sonaric
