#include "Murmly/Core/MurmlyError.hpp"

namespace murmly {
namespace {

std::string describe(MurmlyError::Kind kind, const std::string& detail) {
    using Kind = MurmlyError::Kind;
    switch (kind) {
    case Kind::audioEngineFailure: return "Audio engine error: " + detail;
    case Kind::modelNotDownloaded: return "Model '" + detail + "' is not downloaded. Please download it in Settings.";
    case Kind::modelDownloading:
        return "The speech model is still downloading (" + detail + " %). Try again when it is ready.";
    case Kind::modelDownloadFailed: return "Failed to download model: " + detail;
    case Kind::transcriptionFailed: return "Transcription failed: " + detail;
    case Kind::llmEnhancementFailed: return "LLM enhancement failed: " + detail;
    case Kind::apiKeyMissing: return "API key for " + detail + " is not set. Please add it in Settings.";
    case Kind::networkError: return "Network error: " + detail;
    case Kind::pasteFailure: return "Failed to paste text: " + detail;
    case Kind::keychainError: return "Keychain error: " + detail;
    case Kind::microphonePermissionDenied: return "Microphone access is required for voice dictation.";
    case Kind::accessibilityPermissionDenied: return "Accessibility access is required to paste text into other apps.";
    }
    return detail;
}

}  // namespace

MurmlyError::MurmlyError(Kind kind, std::string detail)
    : CaseError(kind, describe(kind, detail)), detail_(std::move(detail)) {}

std::optional<std::string> MurmlyError::recoverySuggestion() const {
    // The arrow is U+2192, written as UTF-8.
    switch (kind()) {
    case Kind::modelNotDownloaded: return "Go to Settings \u2192 Transcription to download a model.";
    case Kind::apiKeyMissing: return "Go to Settings \u2192 AI Processing to add your API key.";
    case Kind::microphonePermissionDenied:
        return "Open your desktop's Sound settings \u2192 Input, choose a microphone and make sure it is not muted.";
    case Kind::accessibilityPermissionDenied:
        return "Start Murmly in an X11 session (or under XWayland) so that it can paste with Ctrl+V.";
    default: return std::nullopt;
    }
}

}  // namespace murmly
