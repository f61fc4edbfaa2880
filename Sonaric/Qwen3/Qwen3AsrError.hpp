#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// Errors of the Qwen3 recogniser. `description()` (also `what()`) is the user-facing text.
class Qwen3AsrError : public std::runtime_error {
public:
    enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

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

    Case errorCase() const noexcept { return case_; }
    /// The payload (empty for `invalidVocabulary`).
    const std::string& text() const noexcept { return text_; }
    std::string description() const { return what(); }

private:
    Qwen3AsrError(Case errorCase, const std::string& description, std::string text);

    Case case_;
    std::string text_;
};

}  // namespace sonaric
