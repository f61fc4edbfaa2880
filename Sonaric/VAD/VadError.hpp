#pragma once

#include <stdexcept>
#include <string>

namespace sonaric {

/// Errors of voice-activity detection; `what()` is the user-facing description.
class VadError : public std::runtime_error {
public:
    enum class Case { modelProcessingFailed, notInitialized, modelLoadingFailed };

    /// "Model processing failed: " + text.
    static VadError modelProcessingFailed(const std::string& text);
    /// "VAD system not initialized".
    static VadError notInitialized();
    /// "Failed to load VAD model".
    static VadError modelLoadingFailed();

    Case errorCase() const noexcept { return case_; }
    /// The payload of modelProcessingFailed.
    const std::string& text() const noexcept { return text_; }

private:
    VadError(Case errorCase, const std::string& description, std::string text = {});

    Case case_;
    std::string text_;
};

}  // namespace sonaric
