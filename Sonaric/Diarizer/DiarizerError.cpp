#include "Sonaric/Diarizer/DiarizerError.hpp"

namespace sonaric {

DiarizerError::DiarizerError(Case errorCase, const std::string& description, std::string text)
    : CaseError(errorCase, description), text_(std::move(text)) {}

DiarizerError DiarizerError::processingFailed(const std::string& text) {
    return DiarizerError(Case::processingFailed, "Processing failed: " + text, text);
}
DiarizerError DiarizerError::notInitialized() {
    return DiarizerError(Case::notInitialized, "Diarization system not initialized. Call initialize() first.");
}
DiarizerError DiarizerError::modelDownloadFailed() {
    return DiarizerError(Case::modelDownloadFailed, "Failed to download required models.");
}
DiarizerError DiarizerError::modelCompilationFailed() {
    return DiarizerError(Case::modelCompilationFailed, "Failed to compile CoreML models.");
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
    return DiarizerError(Case::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
}
DiarizerError DiarizerError::invalidAudioData() {
    return DiarizerError(Case::invalidAudioData, "Invalid audio data provided.");
}
DiarizerError DiarizerError::memoryAllocationFailed() {
    return DiarizerError(Case::memoryAllocationFailed, "Failed to allocate ANE-aligned memory.");
}
DiarizerError DiarizerError::invalidArrayBounds() {
    return DiarizerError(Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
}

}  // namespace sonaric
