#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace murmly {

enum class MurmlyErrorKind {
    audioEngineFailure,
    modelNotDownloaded,
    modelDownloading,
    modelDownloadFailed,
    transcriptionFailed,
    llmEnhancementFailed,
    apiKeyMissing,
    networkError,
    pasteFailure,
    keychainError,
    microphonePermissionDenied,
    accessibilityPermissionDenied,
};

// Every failure that reaches the user: capture, engines, model downloads, paste, enhancement and
// the keychain. Each case carries its own user-facing description and, for some, a suggestion of
// what to do. Nine cases carry a detail text, which is inserted into the description unchanged.
class MurmlyError : public foundation::CaseError<MurmlyErrorKind> {
public:
    using Kind = MurmlyErrorKind;

    static MurmlyError audioEngineFailure(std::string detail) { return {Kind::audioEngineFailure, std::move(detail)}; }
    static MurmlyError modelNotDownloaded(std::string detail) { return {Kind::modelNotDownloaded, std::move(detail)}; }
    // The detail is the whole percent of the download so far.
    static MurmlyError modelDownloading(std::string percent) { return {Kind::modelDownloading, std::move(percent)}; }
    static MurmlyError modelDownloadFailed(std::string detail) { return {Kind::modelDownloadFailed, std::move(detail)}; }
    // The same for a model of known size, which the message to the user names.
    static MurmlyError modelDownloadFailed(std::string detail, std::int64_t modelSizeBytes) {
        MurmlyError error(Kind::modelDownloadFailed, std::move(detail));
        error.modelSizeBytes_ = modelSizeBytes;
        return error;
    }
    static MurmlyError transcriptionFailed(std::string detail) { return {Kind::transcriptionFailed, std::move(detail)}; }
    static MurmlyError llmEnhancementFailed(std::string detail) { return {Kind::llmEnhancementFailed, std::move(detail)}; }
    static MurmlyError apiKeyMissing(std::string detail) { return {Kind::apiKeyMissing, std::move(detail)}; }
    static MurmlyError networkError(std::string detail) { return {Kind::networkError, std::move(detail)}; }
    static MurmlyError pasteFailure(std::string detail) { return {Kind::pasteFailure, std::move(detail)}; }
    static MurmlyError keychainError(std::string detail) { return {Kind::keychainError, std::move(detail)}; }
    static MurmlyError microphonePermissionDenied() { return {Kind::microphonePermissionDenied, {}}; }
    static MurmlyError accessibilityPermissionDenied() { return {Kind::accessibilityPermissionDenied, {}}; }

    MurmlyError(Kind kind, std::string detail);

    Kind kind() const noexcept { return errorCase(); }
    // A paste that failed (no window to paste into, no right to post keys): the dictated text was
    // left on the clipboard, and the user is told so rather than with the error alone.
    bool isPasteFailure() const noexcept {
        return kind() == Kind::pasteFailure || kind() == Kind::accessibilityPermissionDenied;
    }
    // The size of the model whose download failed, when known; else 0.
    std::int64_t modelSizeBytes() const noexcept { return modelSizeBytes_; }
    // The detail text; empty for the two cases without one.
    const std::string& detail() const noexcept { return detail_; }
    // The whole technical text when the detail quotes only its start (a long error page from a
    // server), for a "Details" disclosure; empty otherwise. It is not part of the description.
    const std::string& fullDetail() const noexcept { return fullDetail_; }
    MurmlyError withFullDetail(std::string text) const {
        MurmlyError copy = *this;
        copy.fullDetail_ = std::move(text);
        return copy;
    }
    // description() is always present; also what().
    std::optional<std::string> errorDescription() const { return description(); }
    // Present for modelNotDownloaded, apiKeyMissing and the two permission cases.
    std::optional<std::string> recoverySuggestion() const;

    friend bool operator==(const MurmlyError& a, const MurmlyError& b) {
        return a.kind() == b.kind() && a.detail_ == b.detail_;
    }

private:
    std::string detail_;
    std::string fullDetail_;
    std::int64_t modelSizeBytes_ = 0;
};

}  // namespace murmly
