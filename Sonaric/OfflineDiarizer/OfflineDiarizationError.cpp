#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

namespace sonaric {

OfflineDiarizationError::OfflineDiarizationError(Case errorCase, const std::string& prefix, std::string payload)
    : CaseError(errorCase, prefix + payload), payload_(std::move(payload)) {}

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& name) {
    return {Case::modelNotLoaded, "Model not loaded: ", name};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& text) {
    return {Case::invalidConfiguration, "Invalid configuration: ", text};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& text) {
    return {Case::invalidBatchSize, "Invalid batch size: ", text};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& text) {
    return {Case::processingFailed, "Processing failed: ", text};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& text) {
    return {Case::exportFailed, "Failed to export data: ", text};
}
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
    return {Case::noSpeechDetected, "No speech detected in audio", ""};
}

}  // namespace sonaric
