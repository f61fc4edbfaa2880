#pragma once

#include "Murmly/Core/LLMProviderType.hpp"
#include "Murmly/Core/RecordingState.hpp"

#include <QObject>

#include <string>

namespace murmly {

// Where the current dictation stands and what the last one produced, for the interface. Lives on
// the GUI thread; the orchestrator is its only writer. Every setter notifies only on a change.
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

    // The provider of the enhancement under way (or of the last one); none at first.
    LLMProviderType enhancingProvider() const noexcept { return enhancingProvider_; }
    void setEnhancingProvider(LLMProviderType provider) { enhancingProvider_ = provider; }

    // "Ready", "Recording...", "Transcribing...", "Enhancing with <provider>...", "Pasting...".
    std::string statusText() const;

signals:
    void recordingStateChanged();
    void lastTranscriptionChanged();
    void lastEnhancedTextChanged();

private:
    RecordingState recordingState_ = RecordingState::idle;
    LLMProviderType enhancingProvider_ = LLMProviderType::none;
    std::string lastTranscription_;
    std::string lastEnhancedText_;
};

}  // namespace murmly
