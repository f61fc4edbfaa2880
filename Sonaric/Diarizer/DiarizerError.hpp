#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class DiarizerErrorCase {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
};

/// The diarizers' errors. `description()` (also `what()`) is the user-facing text.
class DiarizerError : public foundation::CaseError<DiarizerErrorCase> {
public:
    using Case = DiarizerErrorCase;

    static DiarizerError processingFailed(const std::string& text);
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    /// The text of `processingFailed`.
    const std::string& text() const noexcept { return text_; }

private:
    DiarizerError(Case errorCase, const std::string& description, std::string text = {});

    std::string text_;
};

}  // namespace sonaric
