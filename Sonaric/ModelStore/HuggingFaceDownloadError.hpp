#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace sonaric {

enum class HuggingFaceDownloadErrorCase { rateLimited, downloadFailed, modelNotFound, invalidResponse };

/// Failures of the model store's downloads.
class HuggingFaceDownloadError : public foundation::CaseError<HuggingFaceDownloadErrorCase> {
public:
    using Case = HuggingFaceDownloadErrorCase;

    /// The hub answered 429 or 503. "Hugging Face rate limit encountered: " + message.
    static HuggingFaceDownloadError rateLimited(int statusCode, const std::string& message);
    /// A file (or listing) could not be fetched. "Failed to download " + path + ": " + the
    /// underlying error's description.
    static HuggingFaceDownloadError downloadFailed(const std::string& path, std::exception_ptr underlying);
    /// A required file is still missing after the download. "Model file not found: " + path.
    static HuggingFaceDownloadError modelNotFound(const std::string& path);
    /// "Received an invalid response from Hugging Face."
    static HuggingFaceDownloadError invalidResponse();

    /// rateLimited: the HTTP status; otherwise 0.
    int statusCode() const noexcept { return statusCode_; }
    /// rateLimited: the message.
    const std::string& message() const noexcept { return message_; }
    /// downloadFailed and modelNotFound: the file's path.
    const std::string& path() const noexcept { return path_; }
    /// downloadFailed: the error that caused it.
    std::exception_ptr underlying() const noexcept { return underlying_; }

private:
    HuggingFaceDownloadError(Case errorCase, std::string description);

    int statusCode_ = 0;
    std::string message_;
    std::string path_;
    std::exception_ptr underlying_;
};

}  // namespace sonaric
