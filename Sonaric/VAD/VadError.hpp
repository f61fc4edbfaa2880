#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>
#include <string>

namespace sonaric {

enum class VadErrorCase { modelProcessingFailed, notInitialized, modelLoadingFailed };

/// Errors of voice-activity detection; `what()` is the user-facing description.
class VadError : public foundation::CaseError<VadErrorCase> {
public:
    using Case = VadErrorCase;

    /// "Model processing failed: " + text.
    static VadError modelProcessingFailed(const std::string& text);
    /// "VAD system not initialized".
    static VadError notInitialized();
    /// "Failed to load VAD model".
    static VadError modelLoadingFailed();

    /// The payload of modelProcessingFailed.
    const std::string& text() const noexcept { return text_; }

private:
    VadError(Case errorCase, const std::string& description, std::string text = {});

    std::string text_;
};

}  // namespace sonaric
