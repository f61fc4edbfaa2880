#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// The errors of speech synthesis. `what()` is the user-facing description.
class PocketTTSError : public std::runtime_error {
public:
    enum class Case { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    /// "Download failed: " + text.
    static PocketTTSError downloadFailed(const std::string& text);
    /// "Model " + text + " is corrupted".
    static PocketTTSError corruptedModel(const std::string& text);
    /// "Model " + text + " not found".
    static PocketTTSError modelNotFound(const std::string& text);
    /// "Processing failed: " + text.
    static PocketTTSError processingFailed(const std::string& text);

    Case errorCase() const noexcept { return case_; }
    const std::string& text() const noexcept { return text_; }

private:
    PocketTTSError(Case errorCase, const std::string& description, std::string text);

    Case case_;
    std::string text_;
};

}  // namespace sonaric
