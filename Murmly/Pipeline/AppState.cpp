#include "Murmly/Pipeline/AppState.hpp"

#include "Murmly/Core/LLMProviderType.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace murmly {
namespace {

bool settingOrTrue(const char* key) {
    return foundation::UserDefaults::standard().optionalBool(key).value_or(true);
}

}  // namespace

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

bool AppState::autoDetectLanguage() { return settingOrTrue("autoDetectLanguage"); }
bool AppState::restoreClipboard() { return settingOrTrue("restoreClipboard"); }
bool AppState::toggleModeEnabled() { return settingOrTrue("toggleModeEnabled"); }
bool AppState::pushToTalkEnabled() { return settingOrTrue("pushToTalkEnabled"); }

std::string AppState::statusText() const {
    switch (recordingState_) {
    case RecordingState::idle: return "Ready";
    case RecordingState::recording: return "Recording...";
    case RecordingState::transcribing: return "Transcribing...";
    case RecordingState::pasting: return "Pasting...";
    case RecordingState::enhancing: {
        const auto stored = foundation::UserDefaults::standard().string("llmProvider").value_or("none");
        const auto provider = llmProviderTypeFromRawValue(stored).value_or(LLMProviderType::none);
        return "Enhancing with " + std::string(displayName(provider)) + "...";
    }
    }
    return "Ready";
}

}  // namespace murmly
