#include "Sonaric/Diarizer/SortformerError.hpp"

namespace sonaric {

SortformerError::SortformerError(Case errorCase, const std::string& description, std::string text)
    : CaseError(errorCase, description), text_(std::move(text)) {}

SortformerError SortformerError::modelLoadFailed(const std::string& text) {
    return SortformerError(Case::modelLoadFailed, "Failed to load Sortformer model: " + text, text);
}
SortformerError SortformerError::preprocessorFailed(const std::string& text) {
    return SortformerError(Case::preprocessorFailed, "Preprocessor failed: " + text, text);
}
SortformerError SortformerError::inferenceFailed(const std::string& text) {
    return SortformerError(Case::inferenceFailed, "Inference failed: " + text, text);
}
SortformerError SortformerError::invalidState(const std::string& text) {
    return SortformerError(Case::invalidState, "Invalid state: " + text, text);
}
SortformerError SortformerError::configurationError(const std::string& text) {
    return SortformerError(Case::configurationError, "Configuration error: " + text, text);
}
SortformerError SortformerError::insufficientChunkLength(const std::string& text) {
    return SortformerError(Case::insufficientChunkLength, "Insufficient chunk length: " + text, text);
}
SortformerError SortformerError::insufficientPredsLength(const std::string& text) {
    return SortformerError(Case::insufficientPredsLength, "Insufficient preds length: " + text, text);
}
SortformerError SortformerError::notInitialized() {
    return SortformerError(Case::notInitialized, "Sortformer diarizer not initialized. Call initialize() first.");
}
SortformerError SortformerError::invalidAudioData() {
    return SortformerError(Case::invalidAudioData, "Invalid audio data provided.");
}

}  // namespace sonaric
