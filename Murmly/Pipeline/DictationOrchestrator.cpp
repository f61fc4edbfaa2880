#include "Platform/Foundation/CaseError.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"

#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/PermissionService.hpp"
#include "Murmly/Pipeline/SerialWorker.hpp"
#include "Murmly/Pipeline/StatusPanel.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QMetaObject>
#include <QPointer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murmly {
namespace {

// Whether a paste's outcome has the words in the window.
bool isPasted(TextPaster::Outcome outcome) {
    return outcome == TextPaster::Outcome::pasted || outcome == TextPaster::Outcome::pastedClipboardNotKept ||
           outcome == TextPaster::Outcome::pastedClipboardKeptInPart ||
           outcome == TextPaster::Outcome::pastedClipboardNotPutBack;
}

constexpr double panelFadeDelaySeconds = 1.0;
// Long enough to read and act on.
constexpr double copiedNoticeSeconds = 4.0;
constexpr const char* enhancementFailedPrefix = "Enhancement failed, raw transcript used. ";

/// What the user is told about a failed enhancement: the prefix, then why. An enhancement
/// failure of its own is given by its detail, which its description would only repeat after
/// "LLM enhancement failed: "; its full detail goes with it.
MurmlyError enhancementFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const MurmlyError& failure) {
        if (failure.kind() != MurmlyError::Kind::llmEnhancementFailed) {
            return MurmlyError::llmEnhancementFailed(enhancementFailedPrefix + failure.description());
        }
        MurmlyError wrapped = MurmlyError::llmEnhancementFailed(enhancementFailedPrefix + failure.detail());
        return failure.fullDetail().empty() ? wrapped : wrapped.withFullDetail(failure.fullDetail());
    } catch (...) {
        return MurmlyError::llmEnhancementFailed(enhancementFailedPrefix + foundation::describe(error));
    }
}

// The failure as the user sees it: a MurmlyError as it is, anything else wrapped.
MurmlyError asMurmlyError(std::exception_ptr error, MurmlyError (*wrap)(std::string)) {
    try {
        std::rethrow_exception(error);
    } catch (const MurmlyError& e) {
        return e;
    } catch (...) {
        return wrap(foundation::describe(error));
    }
}

// The capture's limit; MURMLY_RECORDING_LIMIT_SECONDS can only shorten it (a test reaches it in
// seconds rather than minutes).
double recordingLimit() {
    const double limit = DictationOrchestrator::recordingLimitSeconds;
    const char* value = std::getenv("MURMLY_RECORDING_LIMIT_SECONDS");
    if (value == nullptr || *value == '\0') return limit;
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    return *end == '\0' && seconds > 0 && seconds < limit ? seconds : limit;
}

// "5 minutes", "1 minute", "90 seconds".
std::string spokenDuration(double seconds) {
    const long whole = std::lround(seconds);
    if (whole >= 60 && whole % 60 == 0) return std::to_string(whole / 60) + (whole == 60 ? " minute" : " minutes");
    char text[32];
    std::snprintf(text, sizeof text, "%g %s", seconds, seconds == 1 ? "second" : "seconds");
    return text;
}

// The paste left the text on the clipboard since the user refused the portal earlier: none where
// it failed otherwise.
std::optional<TextPaster::KeptOnClipboard> keptByEarlierRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TextPaster::KeptOnClipboard& kept) {
        return kept;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

DictationOrchestrator::Services DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys& shortcuts,
                                                                       foundation::UserDefaults& defaults) {
    return {std::make_unique<AudioCaptureService>(std::make_unique<AudioBufferManager>(recordingLimit())),
            std::make_unique<HotkeyService>(shortcuts, defaults),
            std::make_unique<PermissionService>(),
            std::make_unique<SerialWorker>(),
            std::make_unique<SerialWorker>(),
            std::make_unique<SerialWorker>(),
            DictationSettings(defaults)};
}

DictationOrchestrator::DictationOrchestrator(AppState& appState, ErrorPresenter& errorPresenter,
                                             STTEngineRegistry& registry, Services services, Seams seams,
                                             QObject* parent)
    : QObject(parent),
      appState_(appState),
      errorPresenter_(errorPresenter),
      registry_(registry),
      audioCaptureService_(std::move(services.capture)),
      hotkeyService_(std::move(services.hotkeys)),
      permissionService_(std::move(services.permissions)),
      settings_(services.settings),
      seams_(std::move(seams)),
      worker_(std::move(services.worker)),
      captureWorker_(std::move(services.captureWorker)),
      enhanceWorker_(std::move(services.enhanceWorker)) {
    if (!seams_.startCapture) seams_.startCapture = [this] { audioCaptureService_->startCapture(); };
    if (!seams_.stopCapture) seams_.stopCapture = [this] { return audioCaptureService_->stopCapture(); };
    if (!seams_.paste) {
        // Pastes run one at a time on the worker, and how one ended is read once it is over. What
        // holds later comes back to this thread.
        const QPointer<DictationOrchestrator> self(this);
        seams_.paste = [end = pasteEnd_, self](const std::string& text, bool restoreClipboard, std::stop_token stop) {
            const auto tell = [self](TextPaster::Ended later) {
                QMetaObject::invokeMethod(QCoreApplication::instance(), [self, later] {
                    if (self) self->pastedLater(later);
                }, Qt::QueuedConnection);
            };
            const TextPaster::Ended ended = TextPaster::paste(text, restoreClipboard, stop, tell);
            std::lock_guard lock(end->mutex);
            end->ended = ended;
        };
    }
    connect(audioCaptureService_.get(), &AudioCaptureService::captureFailed, this, &DictationOrchestrator::captureFailed);
    connect(audioCaptureService_.get(), &AudioCaptureService::recordingLimitReached, this,
            &DictationOrchestrator::recordingLimitReached);
}

DictationOrchestrator::~DictationOrchestrator() {
    // The worker may be in the middle of a step that reports back here: end it first. Its
    // destructor requests stop before joining, which also ends a paste waiting for this (GUI)
    // thread, whose event loop may already have ended.
    captureWorker_.reset();
    enhanceWorker_.reset();
    worker_.reset();
    // Nothing is told this orchestrator afterwards, nor touched on the clipboard after it.
    TextPaster::endLateReadWatch();
    hotkeyService_.reset();
}

void DictationOrchestrator::configure(LLMEnhancer* llmEnhancer, HistoryService* historyService) {
    llmEnhancer_ = llmEnhancer;
    historyService_ = historyService;
    // Hotkey events arrive on the hotkey component's thread; each only schedules its call here.
    const QPointer<DictationOrchestrator> self(this);
    auto onGuiThread = [self](void (DictationOrchestrator::*method)()) {
        return [self, method] {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self, method] {
                if (self) (self.data()->*method)();
            }, Qt::QueuedConnection);
        };
    };
    hotkeyService_->onToggleRecording = onGuiThread(&DictationOrchestrator::toggleRecording);
    hotkeyService_->onPushToTalkStart = onGuiThread(&DictationOrchestrator::startRecording);
    hotkeyService_->onPushToTalkEnd = onGuiThread(&DictationOrchestrator::stopRecording);
    hotkeyService_->setup();
}

void DictationOrchestrator::toggleRecording() {
    if (appState_.recordingState() == RecordingState::recording || starting_) stopRecording();
    else if (appState_.recordingState() == RecordingState::idle) startRecording();
}

void DictationOrchestrator::startRecording() {
    if (quitting_ || appState_.recordingState() != RecordingState::idle || starting_) return;
    // Recording first and failing at the end would lose what the user said.
    if (startCheck_) {
        if (auto reason = startCheck_()) {
            present(*reason);
            return;
        }
    }
    starting_ = true;
    stopWhenStarted_ = false;
    limitNotice_.clear();
    emit recordingStarting();
    const QPointer<DictationOrchestrator> self(this);
    auto start = seams_.startCapture;
    captureWorker_->post([self, start](std::stop_token) {
        std::exception_ptr failure;
        try {
            start();
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, failure] {
            if (!self) return;
            self->starting_ = false;
            if (failure) {
                self->present(asMurmlyError(failure, &MurmlyError::audioEngineFailure));
                // Idle again without a change of state: held words chosen meanwhile go now.
                if (self->transcribeWhenIdle_) self->transcribeInterruptedRecording();
                return;
            }
            self->appState_.setRecordingState(RecordingState::recording);
            self->showStatusPanel();
            // Released (push-to-talk) or tapped again while the microphone was starting.
            if (std::exchange(self->stopWhenStarted_, false)) self->stopRecording();
        }, Qt::QueuedConnection);
    });
}

void DictationOrchestrator::stopRecording() {
    if (starting_) {
        stopWhenStarted_ = true;
        return;
    }
    if (appState_.recordingState() != RecordingState::recording) return;
    std::vector<float> samples = seams_.stopCapture();
    if (samples.empty()) {
        appState_.setRecordingState(RecordingState::idle);
        hideStatusPanel(true);
        return;
    }
    // Leaves `recording` before anything else can run, so that a second stop (a key-up and a tap
    // on the pill close together) finds no recording and cannot end this dictation early or let
    // a new recording start under it.
    processRecording(std::move(samples));
}

bool DictationOrchestrator::finishDictation(std::chrono::milliseconds limit) {
    quitting_ = true;
    if (appState_.recordingState() == RecordingState::recording) stopRecording();
    // A microphone still starting ends its recording as soon as it runs.
    if (starting_) stopWhenStarted_ = true;
    // Words held after the microphone stopped, not discarded by the user, go the way of a
    // recording that the quit ends: transcribed, pasted and stored rather than lost unasked. At
    // once when nothing else runs, else once the dictation under way has ended.
    transcribeInterruptedRecording();
    if (appState_.recordingState() == RecordingState::enhancing) abandonEnhancement();
    // The words are kept before anything else: the paste may wait on what ends with the
    // application (the desktop's consent dialog), and its text is on the clipboard already.
    storePendingDictation();
    // Done once idle with no held words left: the first idle may only be the end of the dictation
    // that held words wait for.
    const auto finished = [this] {
        return appState_.recordingState() == RecordingState::idle && !hasInterruptedRecording();
    };
    if (finished()) return true;
    QEventLoop loop;
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    connect(&appState_, &AppState::recordingStateChanged, &loop, [&loop, finished] {
        if (finished()) loop.quit();
    });
    loop.exec();
    return finished();
}

void DictationOrchestrator::captureFailed(const QString& reason, double seconds) {
    if (appState_.recordingState() != RecordingState::recording) return;
    // Added to what an earlier interruption left, if the user has not chosen yet: the words are
    // theirs, in the order spoken.
    const std::vector<float> captured = seams_.stopCapture();
    interruptedRecording_.insert(interruptedRecording_.end(), captured.begin(), captured.end());
    if (statusPanel_) statusPanel_->markFailed();
    appState_.setRecordingState(RecordingState::idle);
    hideStatusPanel(false);
    if (interruptedRecording_.empty()) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%.1f", seconds);
        present(MurmlyError::audioEngineFailure("The microphone stopped after " + std::string(duration) + " s (" +
                                                reason.toStdString() + "). Nothing was recorded."));
        emit recordingInterrupted(0.0);
        return;
    }
    // The question that offers what was kept is the one message: an error beside it would be a
    // second dialog for the same event.
    emit recordingInterrupted(static_cast<double>(interruptedRecording_.size()) / AudioBufferManager::sampleRate);
}

void DictationOrchestrator::recordingLimitReached() {
    if (appState_.recordingState() != RecordingState::recording && !starting_) return;
    // Recording on would only throw the words away: the dictation ends here, and the user, who
    // may still be speaking, is told at once.
    const double seconds =
        static_cast<double>(audioCaptureService_->bufferManager().maxSamples()) / AudioBufferManager::sampleRate;
    const std::string limit = spokenDuration(seconds);
    limitNotice_ = "Recording stopped at " + limit;
    emit stoppedAtLimit(QString::fromStdString(limitNotice_),
                        QString::fromStdString("A dictation records up to " + limit +
                                               ". What you said until then is transcribed and pasted; what came "
                                               "after was not recorded. Start a new dictation to go on."));
    stopRecording();
}

void DictationOrchestrator::transcribeInterruptedRecording() {
    if (interruptedRecording_.empty()) return;
    // Chosen while another dictation runs: it follows that one rather than being lost.
    if (appState_.recordingState() != RecordingState::idle || starting_) {
        if (!transcribeWhenIdle_) {
            transcribeWhenIdle_ = connect(&appState_, &AppState::recordingStateChanged, this,
                                          [this] { transcribeInterruptedRecording(); }, Qt::QueuedConnection);
        }
        return;
    }
    disconnect(std::exchange(transcribeWhenIdle_, {}));
    showStatusPanel();
    processRecording(std::exchange(interruptedRecording_, {}));
}

void DictationOrchestrator::discardInterruptedRecording() {
    disconnect(std::exchange(transcribeWhenIdle_, {}));
    interruptedRecording_.clear();
}

void DictationOrchestrator::showStatusPanel() {
    if (!statusPanel_ && seams_.makeStatusPanel) statusPanel_ = seams_.makeStatusPanel();
    if (!statusPanel_) return;
    const bool showEnhanceStage = llmEnhancer_ && settings_.enhancementEnabled();
    const QPointer<DictationOrchestrator> self(this);
    statusPanel_->show(appState_, *audioCaptureService_, showEnhanceStage, [self] {
        if (self) self->stopRecording();
    });
}

void DictationOrchestrator::hideStatusPanel(bool immediately) {
    if (!statusPanel_) return;
    if (immediately) {
        statusPanel_->dismissNow();
    } else {
        statusPanel_->dismiss(panelFadeDelaySeconds);
    }
}

void DictationOrchestrator::present(const MurmlyError& error) {
    // Shown after the state change that precedes it has reached the interface.
    ErrorPresenter* presenter = &errorPresenter_;
    QMetaObject::invokeMethod(presenter, [presenter, error] { presenter->present(error); }, Qt::QueuedConnection);
}

void DictationOrchestrator::report(std::exception_ptr error) {
    if (statusPanel_) statusPanel_->markFailed();
    appState_.setRecordingState(RecordingState::idle);
    const MurmlyError failure = asMurmlyError(error, &MurmlyError::transcriptionFailed);
    // A failed paste left the text on the clipboard: the pill, where the user is looking, says so.
    if (failure.isPasteFailure()) {
        endShowing(TextPaster::noticeFor(failure.detail()));
    } else {
        // The failed stage stays on the pill; the limit was told when it was reached.
        limitNotice_.clear();
        if (statusPanel_) statusPanel_->dismiss(panelFadeDelaySeconds);
    }
    present(failure);
}

void DictationOrchestrator::inBackground(std::function<void(std::stop_token)> work,
                                         std::function<void(std::exception_ptr)> then, SerialWorker* on) {
    const QPointer<DictationOrchestrator> self(this);
    (on ? on : worker_.get())->post([self, work = std::move(work), then = std::move(then)](std::stop_token stop) {
        std::exception_ptr failure;
        try {
            work(stop);
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, then, failure] {
            if (self) then(failure);
        }, Qt::QueuedConnection);
    });
}

void DictationOrchestrator::processRecording(std::vector<float> samples) {
    appState_.setRecordingState(RecordingState::transcribing);
    // The engine chosen now serves the whole dictation, also if the choice changes meanwhile.
    const STTEngineType engineType = registry_.activeEngineType();
    STTEngine* engine = &registry_.engine(engineType);
    const std::string language = settings_.language();
    auto result = std::make_shared<TranscriptionResult>();
    inBackground(
        [engine, engineType, samples = std::move(samples), language, result](std::stop_token) {
            if (!engine->isModelLoaded()) engine->loadModel(STTEngineRegistry::modelId(engineType));
            *result = engine->transcribe(samples, language);
        },
        [this, result](std::exception_ptr error) {
            if (error) report(error);
            else transcribed(*result);
        });
}

void DictationOrchestrator::transcribed(const TranscriptionResult& result) {
    const std::string& raw = result.text;
    if (raw.empty()) {
        appState_.setRecordingState(RecordingState::idle);
        hideStatusPanel(true);
        return;
    }
    appState_.setLastTranscription(raw);
    LLMEnhancer* enhancer = llmEnhancer_;
    // On the way out nothing waits for an enhancement: the raw transcript is pasted.
    if (!enhancer || quitting_ || !settings_.enhancementEnabled()) {
        pasteText(result, raw);
        return;
    }
    appState_.setEnhancingProvider(settings_.enhancementProvider());
    appState_.setRecordingState(RecordingState::enhancing);
    enhancing_ = result;
    const unsigned enhancement = ++enhancement_;
    auto enhanced = std::make_shared<std::string>();
    inBackground([enhancer, raw, enhanced](std::stop_token) { *enhanced = enhancer->enhance(raw); },
                 [this, result, enhanced, enhancement](std::exception_ptr error) {
                     if (enhancement != enhancement_) return;  // given up at the end of the application
                     enhancing_.reset();
                     if (error) {
                         if (statusPanel_) statusPanel_->markFailed();
                         afterPaste_ = enhancementFailure(error);
                         pasteText(result, result.text);
                         return;
                     }
                     appState_.setLastEnhancedText(*enhanced);
                     appState_.setLastTranscription(*enhanced);
                     pasteText(result, *enhanced);
                 },
                 enhanceWorker_.get());
}

void DictationOrchestrator::abandonEnhancement() {
    if (!enhancing_) return;
    ++enhancement_;
    // Its worker may sit in a call that ends only at its time limit: it is not waited for (its
    // thread ends with the process), so that quitting ends the application in time.
    static auto* const abandoned = new std::vector<std::unique_ptr<SerialWorker>>;
    abandoned->push_back(std::exchange(enhanceWorker_, std::make_unique<SerialWorker>()));
    const TranscriptionResult result = *std::exchange(enhancing_, std::nullopt);
    pasteText(result, result.text);
}

void DictationOrchestrator::storePendingDictation() {
    if (!pendingPaste_ || pendingPaste_->stored) return;
    pendingPaste_->stored = true;
    if (!historyService_) return;
    try {
        historyService_->store(pendingPaste_->result, pendingPaste_->text);
    } catch (const std::exception&) {
        // The history service keeps a record it could not save, says so and saves it later.
    }
}

void DictationOrchestrator::pasteText(const TranscriptionResult& result, const std::string& text) {
    appState_.setRecordingState(RecordingState::pasting);
    pendingPaste_ = PendingPaste{result, text};
    {
        std::lock_guard lock(pasteEnd_->mutex);
        pasteEnd_->ended = {};
    }
    // A dictation that ends while Murmly quits is stored at once: nothing waits for it any more.
    if (quitting_) storePendingDictation();
    const bool restoreClipboard = settings_.restoreClipboard();
    auto paste = seams_.paste;
    inBackground([paste, text, restoreClipboard](std::stop_token stop) { paste(text, restoreClipboard, stop); },
                 [this, result, text](std::exception_ptr error) { pasted(result, text, error); });
}

void DictationOrchestrator::pasted(const TranscriptionResult& result, const std::string& text,
                                   std::exception_ptr error) {
    // The dictation is the user's words: it is stored even when the paste failed (the paster then
    // leaves it on the clipboard), so that it can be found in the history and pasted by hand.
    if (!pendingPaste_) pendingPaste_ = PendingPaste{result, text};
    storePendingDictation();
    pendingPaste_.reset();
    std::optional<MurmlyError> pending = std::exchange(afterPaste_, std::nullopt);
    const auto kept = error ? keptByEarlierRefusal(error) : std::nullopt;
    if (kept) {
        // Said when the user refused: the pill says where the text is, nothing more.
        appState_.setRecordingState(RecordingState::idle);
        endShowing(TextPaster::naming(TextPaster::copiedNotice, kept->keys));
        if (pending) present(*pending);
        return;
    }
    if (error) {
        report(error);
        return;
    }
    appState_.setRecordingState(RecordingState::idle);
    TextPaster::Ended ended;
    {
        std::lock_guard lock(pasteEnd_->mutex);
        ended = pasteEnd_->ended;
    }
    // The keys named where the window's program is known.
    const auto naming = [&ended](const char* told) { return TextPaster::naming(told, ended.keys); };
    std::string notice;
    switch (ended.outcome) {
    case TextPaster::Outcome::pasted: break;
    // Told by the notification too: the pill is not seen everywhere (GNOME's overview hides it).
    case TextPaster::Outcome::copiedUnread:
        notice = naming(TextPaster::unreadNotice);
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::unreadMessage);
        break;
    // The window may still paste it: the user is not told to, until it is known (pastedLater).
    case TextPaster::Outcome::copiedWindowBusy:
        notice = TextPaster::busyNotice;
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::busyMessage);
        break;
    // Told of the dictation before (pastedLater), never of a paste's own end.
    case TextPaster::Outcome::carriedOn:
    case TextPaster::Outcome::unreadReplaced: break;
    // Said on the pill alone: most such pastes did arrive, and a notification at each would be
    // noise.
    case TextPaster::Outcome::copiedUnconfirmed: notice = naming(TextPaster::unconfirmedNotice); break;
    case TextPaster::Outcome::pastedClipboardNotKept:
        notice = TextPaster::clipboardNotKeptNotice;
        emit clipboardNotKept(QString::fromStdString(notice), TextPaster::clipboardNotKeptMessage);
        break;
    case TextPaster::Outcome::pastedClipboardKeptInPart:
        notice = TextPaster::clipboardKeptInPartNotice;
        emit clipboardNotKept(QString::fromStdString(notice), TextPaster::clipboardKeptInPartMessage);
        break;
    case TextPaster::Outcome::pastedClipboardNotPutBack:
        notice = TextPaster::clipboardNotPutBackNotice;
        emit clipboardNotKept(QString::fromStdString(notice), TextPaster::clipboardNotPutBackMessage);
        break;
    case TextPaster::Outcome::copiedTakenOver:
        notice = TextPaster::takenOverNotice;
        emit clipboardNotKept(QString::fromStdString(notice), TextPaster::takenOverMessage);
        break;
    case TextPaster::Outcome::copiedForNativeWindow:
        notice = naming(TextPaster::nativeCopiedNotice);
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::nativeWindowMessage);
        break;
    // The window the dictation was for is a native one, of a program Murmly cannot name: it may
    // be a terminal.
    case TextPaster::Outcome::copiedAfterConsent:
        notice = naming(TextPaster::nativeCopiedNotice);
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::askedConsentMessage);
        break;
    }
    // The last dictation's "not pasted yet" is settled by this one's paste, which took both.
    if (ended.carriesEarlier && isPasted(ended.outcome)) {
        emit pastedAfterAll(TextPaster::pastedLateNotice, TextPaster::carriedOnMessage);
    }
    endShowing(notice);
    if (pending) present(*pending);
}

void DictationOrchestrator::pastedLater(const TextPaster::Ended& later) {
    std::string notice;
    switch (later.outcome) {
    case TextPaster::Outcome::pasted: notice = TextPaster::pastedLateNotice; break;
    case TextPaster::Outcome::pastedClipboardNotKept: notice = TextPaster::clipboardNotKeptNotice; break;
    case TextPaster::Outcome::pastedClipboardKeptInPart: notice = TextPaster::clipboardKeptInPartNotice; break;
    case TextPaster::Outcome::pastedClipboardNotPutBack:
        notice = TextPaster::clipboardNotPutBackNotice;
        break;
    // The busy window answered having read nothing, or the watch ended: now the user pastes.
    case TextPaster::Outcome::copiedUnread:
        notice = TextPaster::naming(TextPaster::unreadNotice, later.keys);
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::unreadMessage);
        break;
    case TextPaster::Outcome::unreadReplaced:
        notice = TextPaster::replacedNotice;
        emit leftOnClipboard(QString::fromStdString(notice), TextPaster::replacedMessage);
        break;
    // The next dictation's paste tells of both (carriedOn).
    default: return;
    }
    // The words are where the user wanted them: "not pasted yet" no longer holds, wherever it was
    // said.
    if (isPasted(later.outcome)) {
        emit pastedAfterAll(QString::fromStdString(notice), TextPaster::pastedLateMessage);
    }
    // The pill, unless a new dictation shows there by now.
    if (appState_.recordingState() == RecordingState::idle && !starting_) endShowing(notice);
}

void DictationOrchestrator::endShowing(const std::string& notice) {
    std::string text = std::exchange(limitNotice_, {});
    if (!notice.empty()) text += (text.empty() ? "" : "\n") + notice;
    if (!statusPanel_) return;
    if (text.empty()) {
        statusPanel_->dismiss(panelFadeDelaySeconds);
    } else {
        statusPanel_->showNotice(text, copiedNoticeSeconds);
    }
}

}  // namespace murmly
