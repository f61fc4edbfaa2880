#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaric {

/// Errors of the Parakeet model files. `description()` (also `what()`) is the user-facing text.
class AsrModelsError : public std::runtime_error {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    /// "ASR model '<name>' not found at: <path>".
    static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& url);
    /// "Failed to download ASR models: " + text.
    static AsrModelsError downloadFailed(const std::string& text);
    /// "Failed to load ASR models: " + text.
    static AsrModelsError loadingFailed(const std::string& text);
    /// "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(const std::string& text);

    Case errorCase() const noexcept { return case_; }
    /// The file name of `modelNotFound`, otherwise the text.
    const std::string& text() const noexcept { return text_; }
    /// The path of `modelNotFound`.
    const std::filesystem::path& url() const noexcept { return url_; }
    std::string description() const { return what(); }

private:
    AsrModelsError(Case errorCase, const std::string& description, std::string text, std::filesystem::path url = {});

    Case case_;
    std::string text_;
    std::filesystem::path url_;
};

}  // namespace sonaric
