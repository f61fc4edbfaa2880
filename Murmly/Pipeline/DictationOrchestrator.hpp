#pragma once

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Core/TranscriptionResult.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/DictationSettings.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/PermissionService.hpp"
#include "Murmly/Pipeline/SerialWorker.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"

#include <QObject>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace foundation {
class UserDefaults;
}
namespace hotkeys {
class GlobalHotkeys;
}

namespace murmly {

class AppState;
class ErrorPresenter;
class HistoryService;
class LLMEnhancer;
class MurmlyError;
class StatusPanel;
class STTEngineRegistry;

// Runs one dictation from the hotkey to the history: starts and stops the microphone, shows the
// status pill, has the active engine transcribe the recording, lets the enhancer clean the text up
// when the user enabled it, pastes the result into the focused window and stores the dictation.
// It is the only writer of the application state. Every failure ends here as a MurmlyError handed
// to the error presenter, with the state back at idle.
//
// Lives on the GUI thread. The blocking steps (model load, transcription, enhancement, paste) run
// one after another on a worker thread of its own; their results come back to the GUI thread.
class DictationOrchestrator : public QObject {
    Q_OBJECT

public:
    // The steps that touch the desktop, replaceable for tests. By default: the capture service
    // and the clipboard paster. The status pill is made at its first showing by `makeStatusPanel`,
    // which the application sets to its views' pill; without one, no pill shows.
    struct Seams {
        std::function<void()> startCapture;
        std::function<std::vector<float>()> stopCapture;
        std::function<void(const std::string& text, bool restoreClipboard, std::stop_token stop)> paste;
        std::function<std::unique_ptr<StatusPanel>()> makeStatusPanel;
    };

    // The services a dictation runs on, made by the application and handed in whole: the
    // microphone, the global shortcuts, the permission checks, the worker that runs the blocking
    // steps one after another, the worker that starts the microphone (connecting to the sound
    // server may block), the worker of enhancements (one that hangs is left behind at the end of
    // the application, and a fresh one made), and what the dictation reads from the settings.
    // Each service is used only by this orchestrator, which keeps it for its life.
    struct Services {
        std::unique_ptr<AudioCaptureService> capture;
        std::unique_ptr<HotkeyService> hotkeys;
        std::unique_ptr<PermissionService> permissions;
        std::unique_ptr<SerialWorker> worker;
        std::unique_ptr<SerialWorker> captureWorker;
        std::unique_ptr<SerialWorker> enhanceWorker;
        DictationSettings settings;
    };
    // How long a dictation records at most: what is said after it is not recorded, and the
    // recording ends there as if stopped.
    static constexpr double recordingLimitSeconds = 300.0;
    // The desktop's services: a capture service that records up to recordingLimitSeconds (less
    // when MURMLY_RECORDING_LIMIT_SECONDS names fewer seconds, for tests that reach the limit),
    // the hotkeys of `shortcuts` kept in `defaults`, the permission checks, three workers, and
    // `defaults` as the settings.
    static Services standardServices(hotkeys::GlobalHotkeys& shortcuts, foundation::UserDefaults& defaults);

    // An orchestrator on `services`, with the application's engine registry; any seam that is set
    // replaces the default. Registers nothing yet.
    DictationOrchestrator(AppState& appState, ErrorPresenter& errorPresenter, STTEngineRegistry& registry,
                          Services services, Seams seams = {}, QObject* parent = nullptr);
    ~DictationOrchestrator() override;

    // Keeps the enhancer and the history service (either may be null), wires the hotkeys to this
    // orchestrator and registers them.
    void configure(LLMEnhancer* llmEnhancer, HistoryService* historyService);

    // Asked before each recording starts: why a dictation cannot run now (no speech model yet), or
    // nothing. A reason is shown instead of recording.
    void setStartCheck(std::function<std::optional<MurmlyError>()> check) { startCheck_ = std::move(check); }

    // Stops a recording, starts one when idle; does nothing while a dictation is processed.
    void toggleRecording();
    // Only when idle. The microphone starts on a thread of its own (a hung sound server must not
    // freeze the interface); the state becomes `recording` once it runs.
    void startRecording();
    // Only while recording, or while the microphone is starting (the recording then ends as soon
    // as it runs). A recording with no samples ends at once, silently.
    void stopRecording();
    // Whether a start was asked for and the microphone is not running yet.
    bool isStartingRecording() const { return starting_; }

    // When the microphone dies during a recording (the sound server went away, the device was
    // removed), the recording ends at once, the user is asked, and what was captured until then
    // is held here: it becomes the dictation only when the user chooses so, and only discarding
    // drops it. A new recording leaves it held; should that one be cut too, its words are added.
    bool hasInterruptedRecording() const { return !interruptedRecording_.empty(); }
    // Transcribes, enhances and pastes the held recording like any dictation: at once when idle,
    // else as soon as the dictation under way has ended.
    void transcribeInterruptedRecording();
    void discardInterruptedRecording();

signals:
    // A recording was asked for and the microphone is starting, whatever asked (a shortcut, a
    // window's button, the tray, a toggle).
    void recordingStarting();
    // The recording ended because the microphone stopped; `seconds` of audio are held for the
    // user's choice when above zero (else an error says that nothing was recorded).
    void recordingInterrupted(double seconds);
    // The dictation waits on the clipboard, with no failure: no key can reach the focused window
    // (a native Wayland window on a desktop without a portal keyboard), nothing read the text
    // after its keys, or the keys waited for the user's consent. The user is told where the text
    // is (`notice`) and why, wherever they are looking.
    void leftOnClipboard(const QString& notice, const QString& why);
    // The dictation was pasted, but what the clipboard held before it could not all be kept to
    // put back: told wherever the user is looking, since it is lost otherwise unseen.
    void clipboardNotKept(const QString& notice, const QString& why);
    // A busy window read the dictation later, after "not pasted yet" was said: it is pasted
    // (`notice`), and the user is told so wherever they are looking; so are two dictations that
    // a busy window took together.
    void pastedAfterAll(const QString& notice, const QString& why);
    // The recording reached the capture's limit and ended there, as if stopped: the dictation is
    // transcribed, pasted and stored as usual, and what was said after the limit was not
    // recorded. Told at once, wherever the user is looking (`notice` and why); the pill repeats
    // the notice at the end of the dictation.
    void stoppedAtLimit(const QString& notice, const QString& why);
public:

    // For the end of the application: no new recording starts any more, a recording in progress
    // is stopped, and the dictation in flight is taken to its end (transcribed, pasted, the
    // clipboard restored, stored) while the event loop runs, for up to `limit`; words held after
    // the microphone stopped follow it the same way (the user's "Transcribe" still waiting too). An enhancement under way is not waited for (a
    // locked keyring or a slow service can hold it far longer): the raw transcript is pasted and
    // stored instead. A dictation that reaches its paste is stored in the history first, whatever
    // the paste waits for. True when no dictation is left in flight.
    bool finishDictation(std::chrono::milliseconds limit);

    AppState& appState() const { return appState_; }
    AudioCaptureService& audioCaptureService() const { return *audioCaptureService_; }
    HotkeyService& hotkeyService() const { return *hotkeyService_; }
    PermissionService& permissionService() const { return *permissionService_; }
    STTEngineRegistry& sttRegistry() const { return registry_; }
    ErrorPresenter& errorPresenter() const { return errorPresenter_; }
    LLMEnhancer* llmEnhancer() const { return llmEnhancer_; }
    HistoryService* historyService() const { return historyService_; }
    // Made at the first showing, then kept.
    StatusPanel* statusPanel() const { return statusPanel_.get(); }

private:
    void showStatusPanel();
    void hideStatusPanel(bool immediately);
    void processRecording(std::vector<float> samples);
    void captureFailed(const QString& reason, double seconds);
    void recordingLimitReached();
    // The pill at the end of a dictation: `notice` (where the text is, or nothing), after the
    // line that says the recording stopped at its limit when it did; with neither, the stages
    // stay a while and fade.
    void endShowing(const std::string& notice);
    void transcribed(const TranscriptionResult& result);
    void pasteText(const TranscriptionResult& result, const std::string& text);
    void pasted(const TranscriptionResult& result, const std::string& text, std::exception_ptr error);
    // The paste's outcome as it holds later (TextPaster::LateRead), on the GUI thread.
    void pastedLater(const TextPaster::Ended& later);
    // Back to idle, the pill fading, and the error shown (wrapped as transcriptionFailed unless
    // it is a MurmlyError).
    void report(std::exception_ptr error);
    void present(const MurmlyError& error);
    // Runs `work` on the worker, then `then` on the GUI thread with its failure (or null), as
    // long as this orchestrator still exists.
    void inBackground(std::function<void(std::stop_token)> work, std::function<void(std::exception_ptr)> then,
                      SerialWorker* on = nullptr);
    // At the end of the application: the enhancement under way is left to end by itself and the
    // raw transcript is pasted.
    void abandonEnhancement();
    // Stores the dictation being pasted in the history, once.
    void storePendingDictation();

    AppState& appState_;
    ErrorPresenter& errorPresenter_;
    STTEngineRegistry& registry_;
    std::unique_ptr<AudioCaptureService> audioCaptureService_;
    std::unique_ptr<HotkeyService> hotkeyService_;
    std::unique_ptr<PermissionService> permissionService_;
    DictationSettings settings_;
    Seams seams_;
    LLMEnhancer* llmEnhancer_ = nullptr;
    HistoryService* historyService_ = nullptr;
    std::unique_ptr<StatusPanel> statusPanel_;
    // A failure to tell once the paste is done: reporting it earlier could put a window in front of
    // the one the text is meant for.
    std::optional<MurmlyError> afterPaste_;
    // Set when the dictation under way was ended by the capture's limit: the pill's last word.
    std::string limitNotice_;
    std::vector<float> interruptedRecording_;
    QMetaObject::Connection transcribeWhenIdle_;
    bool starting_ = false;
    bool stopWhenStarted_ = false;
    std::unique_ptr<SerialWorker> worker_;
    std::function<std::optional<MurmlyError>()> startCheck_;
    std::unique_ptr<SerialWorker> captureWorker_;
    bool quitting_ = false;
    // Enhancements run on a worker of their own: a keychain or service call that hangs must not
    // hold up the paste of the raw transcript when the application ends.
    std::unique_ptr<SerialWorker> enhanceWorker_;
    // The dictation being enhanced, and the count that tells a late answer from a current one.
    std::optional<TranscriptionResult> enhancing_;
    unsigned enhancement_ = 0;
    // The dictation being pasted, and whether it is in the history already (stored at quit).
    struct PendingPaste {
        TranscriptionResult result;
        std::string text;
        bool stored = false;
    };
    std::optional<PendingPaste> pendingPaste_;
    // How the application's paster ended the last paste: written by the paste, read once it is over.
    struct PasteEnd {
        std::mutex mutex;
        TextPaster::Ended ended;
    };
    std::shared_ptr<PasteEnd> pasteEnd_ = std::make_shared<PasteEnd>();
};

}  // namespace murmly
