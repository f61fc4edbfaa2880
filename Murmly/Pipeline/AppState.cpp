#include "Murmly/Pipeline/AppState.hpp"

namespace murmly {
AppState::AppState(QObject* parent) : QObject(parent) {}

void AppState::setRecordingState(RecordingState state) {
    if (state == recordingState_) return;
    recordingState_ = state;
    emit recordingStateChanged();
}

void AppState::setLastTranscription(const std::string& text) {
    if (text == lastTranscription_) return;
    lastTranscription_ = text;
    emit lastTranscriptionChanged();
}

void AppState::setLastEnhancedText(const std::string& text) {
    if (text == lastEnhancedText_) return;
    lastEnhancedText_ = text;
    emit lastEnhancedTextChanged();
}

std::string AppState::statusText() const {
    switch (recordingState_) {
    case RecordingState::idle: return "Ready";
    case RecordingState::recording: return "Recording...";
    case RecordingState::transcribing: return "Transcribing...";
    case RecordingState::pasting: return "Pasting...";
    case RecordingState::enhancing: return "Enhancing with " + std::string(displayName(enhancingProvider_)) + "...";
    }
    return "Ready";
}

}  // namespace murmly
