#include "Murmly/ViewModels/ErrorMessage.hpp"

#include "Murmly/ViewModels/ModelReadiness.hpp"

namespace murmly {

ErrorMessage ErrorMessage::from(const MurmlyError& error) {
    using Kind = MurmlyError::Kind;
    const QString description = QString::fromStdString(error.description());
    QString summary;
    switch (error.kind()) {
    case Kind::audioEngineFailure:
        summary = "The microphone could not be started. Check that a microphone is connected and the sound server "
                  "is running.";
        break;
    case Kind::modelDownloadFailed:
        summary = ModelReadiness::downloadFailureSentence(QString::fromStdString(error.detail()), error.modelSizeBytes());
        break;
    case Kind::transcriptionFailed: summary = "Transcription failed. Please try the dictation again."; break;
    case Kind::llmEnhancementFailed:
        summary = "AI enhancement failed, so the raw transcript was pasted. Check Settings \u2192 AI Processing.";
        break;
    case Kind::networkError: summary = "A network request failed. Check the connection, then try again."; break;
    case Kind::keychainError:
        summary = "The desktop keyring could not be used. Check that it is running and unlocked.";
        break;
    case Kind::pasteFailure:
    case Kind::modelDownloading:
    case Kind::modelNotDownloaded:
    case Kind::apiKeyMissing:
    case Kind::microphonePermissionDenied:
    case Kind::accessibilityPermissionDenied: {
        // These texts are already plain and say what to do; the suggestion completes them.
        summary = description;
        if (auto suggestion = error.recoverySuggestion()) summary += " " + QString::fromStdString(*suggestion);
        return {summary, {}};
    }
    }
    // The summary already says what failed: the details add only the reason.
    if (error.kind() == Kind::llmEnhancementFailed) {
        QString reason = QString::fromStdString(error.fullDetail().empty() ? error.detail() : error.fullDetail());
        const QString lead = "Enhancement failed, raw transcript used. ";
        if (reason.startsWith(lead)) reason.remove(0, lead.size());
        return {summary, reason};
    }
    return {summary, description};
}

}  // namespace murmly
