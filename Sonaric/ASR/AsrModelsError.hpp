#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class AsrModelsErrorCase { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

/// Errors of the Parakeet model files. `description()` (also `what()`) is the user-facing text.
class AsrModelsError : public foundation::CaseError<AsrModelsErrorCase> {
public:
    using Case = AsrModelsErrorCase;

    /// "ASR model '<name>' not found at: <path>".
    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& url);
    /// "Failed to download ASR models: " + text.
    static AsrModelsError downloadFailed(const std::string& text);
    /// "Failed to load ASR models: " + text.
    static AsrModelsError loadingFailed(const std::string& text);
    /// "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(const std::string& text);

    /// The file name of `modelNotFound`, otherwise the text.
    const std::string& text() const noexcept { return text_; }
    /// The path of `modelNotFound`.
    const std::filesystem::path& url() const noexcept { return url_; }

private:
    AsrModelsError(Case errorCase, const std::string& description, std::string text, std::filesystem::path url = {});

    std::string text_;
    std::filesystem::path url_;
};

}  // namespace sonaric
