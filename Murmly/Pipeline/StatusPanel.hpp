#pragma once

#include <functional>
#include <string>

namespace murmly {

class AppState;
class AudioCaptureService;

// What the orchestrator asks of the floating status pill, so that the pipeline knows no window:
// the application hands in the pill of its views.
class StatusPanel {
public:
    virtual ~StatusPanel() = default;

    // Shows the stages of this dictation, following the state and the microphone level;
    // `onStop` runs when the user taps the pill to stop the recording.
    virtual void show(AppState& appState, AudioCaptureService& audioCaptureService, bool showEnhanceStage,
                      std::function<void()> onStop) = 0;
    // Fades out after the delay (and after the minimum time on screen).
    virtual void dismiss(double delaySeconds) = 0;
    // Fades out now, dropping a pending dismissal.
    virtual void dismissNow() = 0;
    // Replaces the stages with a short message, then fades out after the delay.
    virtual void showNotice(const std::string& text, double delaySeconds) {
        (void)text;
        dismiss(delaySeconds);
    }
    // The step in progress failed: the pill shows it as failed rather than done.
    virtual void markFailed() {}
};

}  // namespace murmly
