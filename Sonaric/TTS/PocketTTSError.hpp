#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class PocketTTSErrorCase { downloadFailed, corruptedModel, modelNotFound, processingFailed };

/// The errors of speech synthesis. `what()` is the user-facing description.
class PocketTTSError : public foundation::CaseError<PocketTTSErrorCase> {
public:
    using Case = PocketTTSErrorCase;

    /// "Download failed: " + text.
    static PocketTTSError downloadFailed(const std::string& text);
    /// "Model " + text + " is corrupted".
    static PocketTTSError corruptedModel(const std::string& text);
    /// "Model " + text + " not found".
    static PocketTTSError modelNotFound(const std::string& text);
    /// "Processing failed: " + text.
    static PocketTTSError processingFailed(const std::string& text);

    const std::string& text() const noexcept { return text_; }

private:
    PocketTTSError(Case errorCase, const std::string& description, std::string text);

    std::string text_;
};

}  // namespace sonaric
