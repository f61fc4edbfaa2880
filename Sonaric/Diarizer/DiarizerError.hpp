#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// The diarizers' errors. `description()` (also `what()`) is the user-facing text.
class DiarizerError : public std::runtime_error {
public:
    enum class Case {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(const std::string& text);
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    Case errorCase() const noexcept { return case_; }
    /// The text of `processingFailed`.
    const std::string& text() const noexcept { return text_; }
    std::string description() const { return what(); }

private:
    DiarizerError(Case errorCase, const std::string& description, std::string text = {});

    Case case_;
    std::string text_;
};

}  // namespace sonaric
