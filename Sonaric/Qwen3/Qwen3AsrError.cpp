#include "Sonaric/Qwen3/Qwen3AsrError.hpp"

namespace sonaric {

Qwen3AsrError::Qwen3AsrError(Case errorCase, const std::string& description, std::string text)
    : CaseError(errorCase, description), text_(std::move(text)) {}

Qwen3AsrError Qwen3AsrError::modelNotFound(const std::string& text) {
    return Qwen3AsrError(Case::modelNotFound, "Qwen3-ASR model not found: " + text, text);
}

Qwen3AsrError Qwen3AsrError::encoderFailed(const std::string& text) {
    return Qwen3AsrError(Case::encoderFailed, "Audio encoder failed: " + text, text);
}

Qwen3AsrError Qwen3AsrError::decoderFailed(const std::string& text) {
    return Qwen3AsrError(Case::decoderFailed, "Decoder failed: " + text, text);
}

Qwen3AsrError Qwen3AsrError::generationFailed(const std::string& text) {
    return Qwen3AsrError(Case::generationFailed, "Generation failed: " + text, text);
}

Qwen3AsrError Qwen3AsrError::invalidVocabulary() {
    return Qwen3AsrError(Case::invalidVocabulary, "Invalid vocabulary file", "");
}

}  // namespace sonaric
