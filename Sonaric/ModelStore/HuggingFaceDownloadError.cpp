#include "Sonaric/ModelStore/HuggingFaceDownloadError.hpp"

namespace sonaric {

HuggingFaceDownloadError::HuggingFaceDownloadError(Case errorCase, std::string description)
    : CaseError(errorCase, std::move(description)) {}

HuggingFaceDownloadError HuggingFaceDownloadError::rateLimited(int statusCode, const std::string& message) {
    HuggingFaceDownloadError error(Case::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.message_ = message;
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::downloadFailed(const std::string& path,
                                                                  std::exception_ptr underlying) {
    HuggingFaceDownloadError error(Case::downloadFailed, "Failed to download " + path + ": " + foundation::describe(underlying));
    error.path_ = path;
    error.underlying_ = std::move(underlying);
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::modelNotFound(const std::string& path) {
    HuggingFaceDownloadError error(Case::modelNotFound, "Model file not found: " + path);
    error.path_ = path;
    return error;
}

HuggingFaceDownloadError HuggingFaceDownloadError::invalidResponse() {
    return HuggingFaceDownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace sonaric
