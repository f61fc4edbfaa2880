#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class ASRErrorCase {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
};

/// The recogniser's errors. `description()` (also `what()`) is the user-facing text.
class ASRError : public foundation::CaseError<ASRErrorCase> {
public:
    using Case = ASRErrorCase;

    /// "ASR processing failed: " + text.
    static ASRError processingFailed(const std::string& text);
    /// The text itself.
    static ASRError unsupportedPlatform(const std::string& text);
    /// "Streaming audio conversion failed: " + the error's description.
    static ASRError streamingConversionFailed(std::exception_ptr error);
    /// "Failed to access audio file at " + path + ": " + the error's description.
    static ASRError fileAccessFailed(const std::filesystem::path& url, std::exception_ptr error);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    /// The text of `processingFailed` and `unsupportedPlatform`.
    const std::string& text() const noexcept { return text_; }
    /// The file of `fileAccessFailed`.
    const std::filesystem::path& url() const noexcept { return url_; }
    /// The underlying error of `streamingConversionFailed` and `fileAccessFailed`.
    std::exception_ptr underlying() const noexcept { return underlying_; }

private:
    ASRError(Case errorCase, const std::string& description);

    std::string text_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

}  // namespace sonaric
