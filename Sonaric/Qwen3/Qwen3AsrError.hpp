#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class Qwen3AsrErrorCase { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

/// Errors of the Qwen3 recogniser. `description()` (also `what()`) is the user-facing text.
class Qwen3AsrError : public foundation::CaseError<Qwen3AsrErrorCase> {
public:
    using Case = Qwen3AsrErrorCase;

    /// "Qwen3-ASR model not found: " + text.
    static Qwen3AsrError modelNotFound(const std::string& text);
    /// "Audio encoder failed: " + text.
    static Qwen3AsrError encoderFailed(const std::string& text);
    /// "Decoder failed: " + text.
    static Qwen3AsrError decoderFailed(const std::string& text);
    /// "Generation failed: " + text.
    static Qwen3AsrError generationFailed(const std::string& text);
    /// "Invalid vocabulary file".
    static Qwen3AsrError invalidVocabulary();

    /// The payload (empty for `invalidVocabulary`).
    const std::string& text() const noexcept { return text_; }

private:
    Qwen3AsrError(Case errorCase, const std::string& description, std::string text);

    std::string text_;
};

}  // namespace sonaric
