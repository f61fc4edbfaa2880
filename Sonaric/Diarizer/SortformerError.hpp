#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <string>

namespace sonaric {

enum class SortformerErrorCase {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData,
};

/// The streaming Sortformer diarizer's errors. `description()` (also `what()`) is the
/// user-facing text; `text()` the detail the case carries (empty for the cases without one).
class SortformerError : public foundation::CaseError<SortformerErrorCase> {
public:
    using Case = SortformerErrorCase;

    static SortformerError modelLoadFailed(const std::string& text);
    static SortformerError preprocessorFailed(const std::string& text);
    static SortformerError inferenceFailed(const std::string& text);
    static SortformerError invalidState(const std::string& text);
    static SortformerError configurationError(const std::string& text);
    static SortformerError insufficientChunkLength(const std::string& text);
    static SortformerError insufficientPredsLength(const std::string& text);
    static SortformerError notInitialized();
    static SortformerError invalidAudioData();

    const std::string& text() const noexcept { return text_; }

private:
    SortformerError(Case errorCase, const std::string& description, std::string text = {});

    std::string text_;
};

}  // namespace sonaric
