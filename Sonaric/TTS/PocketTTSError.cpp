#include "Sonaric/TTS/PocketTTSError.hpp"

namespace sonaric {

PocketTTSError::PocketTTSError(Case errorCase, const std::string& description, std::string text)
    : CaseError(errorCase, description), text_(std::move(text)) {}

PocketTTSError PocketTTSError::downloadFailed(const std::string& text) {
    return PocketTTSError(Case::downloadFailed, "Download failed: " + text, text);
}

PocketTTSError PocketTTSError::corruptedModel(const std::string& text) {
    return PocketTTSError(Case::corruptedModel, "Model " + text + " is corrupted", text);
}

PocketTTSError PocketTTSError::modelNotFound(const std::string& text) {
    return PocketTTSError(Case::modelNotFound, "Model " + text + " not found", text);
}

PocketTTSError PocketTTSError::processingFailed(const std::string& text) {
    return PocketTTSError(Case::processingFailed, "Processing failed: " + text, text);
}

}  // namespace sonaric
