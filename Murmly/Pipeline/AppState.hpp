#pragma once

#include "Murmly/Core/RecordingState.hpp"

#include <QObject>

#include <string>

namespace murmly {

// Where the current dictation stands and what the last one produced, for the interface. Lives on
// the GUI thread; the orchestrator is its only writer. Every setter notifies only on a change.
// The static accessors read the dictation's boolean settings afresh on every call, from any
// thread: a stored boolean is returned as it is; an absent key, or one holding anything else
// (even the text "false"), reads as true.
class AppState : public QObject {
    Q_OBJECT

public:
    explicit AppState(QObject* parent = nullptr);

    RecordingState recordingState() const noexcept { return recordingState_; }
    void setRecordingState(RecordingState state);
    // The raw transcript of the last dictation that produced text, replaced by its enhanced text
    // when enhancement succeeded.
    const std::string& lastTranscription() const noexcept { return lastTranscription_; }
    void setLastTranscription(const std::string& text);
    // The enhanced text of the last successful enhancement.
    const std::string& lastEnhancedText() const noexcept { return lastEnhancedText_; }
    void setLastEnhancedText(const std::string& text);

    // "Ready", "Recording...", "Transcribing...", "Enhancing with <provider>...", "Pasting...";
    // the provider is read from "llmProvider" when the text is made.
    std::string statusText() const;

signals:
    void recordingStateChanged();
    void lastTranscriptionChanged();
    void lastEnhancedTextChanged();

private:
    RecordingState recordingState_ = RecordingState::idle;
    std::string lastTranscription_;
    std::string lastEnhancedText_;
};

}  // namespace murmly
