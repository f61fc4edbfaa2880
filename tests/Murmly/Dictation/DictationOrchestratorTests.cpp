#include "DictationFakes.hpp"

#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace murmly {
namespace {

using test::runUntil;

class DictationOrchestratorTest : public ::testing::Test {
protected:
    DictationOrchestratorTest() {
        auto& defaults = foundation::UserDefaults::standard();
        for (const char* key : {"llmEnabled", "autoDetectLanguage", "selectedLanguage", "selectedSTTEngine"}) {
            defaults.remove(key);
        }
        orchestrator_.configure(nullptr, &history_);
        QObject::connect(&appState_, &AppState::recordingStateChanged,
                         [this] { states_.push_back(appState_.recordingState()); });
    }

    // One push-to-talk dictation; returns once the state is back at idle.
    void dictate() {
        orchestrator_.startRecording();
        orchestrator_.stopRecording();  // while the microphone starts: it ends as soon as it runs
        ASSERT_TRUE(runUntil([&] {
            return !orchestrator_.isStartingRecording() && appState_.recordingState() == RecordingState::idle;
        }));
    }
    std::optional<std::string> shownError() {
        runUntil([&] { return errors_.showingError(); }, std::chrono::milliseconds(300));
        if (!errors_.currentError()) return std::nullopt;
        return errors_.currentError()->description();
    }
    std::size_t storedCount() { return road_.storedCount(); }

    test::ScriptedRoad road_;
    persistence::ModelContainer& container_ = road_.container;
    HistoryService& history_ = road_.history;
    std::shared_ptr<test::ScriptedEngine>& parakeet_ = road_.parakeet;
    std::shared_ptr<test::ScriptedEngine>& whisper_ = road_.whisper;
    STTEngineRegistry& registry_ = road_.registry;
    test::DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    DictationOrchestrator orchestrator_{appState_, errors_, registry_, test::desktopServices(), desktop_.seams()};
    std::vector<RecordingState> states_;
};

TEST_F(DictationOrchestratorTest, ADictationWalksTheStatesPastesAndIsStored) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> idleAt, hiddenAt;
    QObject::connect(&appState_, &AppState::recordingStateChanged, [&] {
        if (appState_.recordingState() == RecordingState::idle) idleAt = Clock::now();
    });
    dictate();
    // Made at the recording's start; hidden only once the event loop has run past the fade.
    ASSERT_NE(test::pillOf(orchestrator_), nullptr);
    QObject::connect(test::pillOf(orchestrator_), &StatusBarPanel::hidden, [&] { hiddenAt = Clock::now(); });
    EXPECT_EQ(states_, (std::vector<RecordingState>{RecordingState::recording, RecordingState::transcribing,
                                                    RecordingState::pasting, RecordingState::idle}));
    EXPECT_EQ(desktop_.pastedTexts(), std::vector<std::string>{"hello world"});
    EXPECT_EQ(appState_.lastTranscription(), "hello world");
    const auto records = road_.stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->text(), "hello world");
    EXPECT_FALSE(records[0]->enhancedText());
    EXPECT_EQ(records[0]->engineName(), "Parakeet");
    EXPECT_FALSE(shownError());
    EXPECT_EQ(parakeet_->languages, std::vector<std::string>{"auto"});
    // The pill stays a while after the paste, then fades: however late the loop runs, never sooner.
    ASSERT_TRUE(runUntil([&] { return hiddenAt.has_value(); })) << "the pill did not fade";
    ASSERT_TRUE(idleAt.has_value());
    EXPECT_GE(*hiddenAt - *idleAt, std::chrono::seconds(1));
}

TEST_F(DictationOrchestratorTest, TheLanguageSettingIsUsedOnlyWithoutAutomaticDetection) {
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set("autoDetectLanguage", false);
    dictate();
    defaults.set("selectedLanguage", "de");
    dictate();
    defaults.set("autoDetectLanguage", "false");  // not a boolean: detection stays on
    dictate();
    EXPECT_EQ(parakeet_->languages, (std::vector<std::string>{"auto", "de", "auto"}));
}

struct FailureCase {
    std::string name;
    std::function<void(test::ScriptedEngine&, test::DesktopRecord&)> arrange;
    std::optional<std::string> error;  // the text shown, or none
    bool panelShown;
    bool fadesAtOnce;  // else the pill waits before fading
    bool pasted;
    bool stored;
};

TEST_F(DictationOrchestratorTest, EveryFailureEndsAtIdleWithItsErrorShown) {
    const std::vector<FailureCase> cases{
        {"no microphone",
         [](auto&, auto& d) { d.startError = std::make_exception_ptr(MurmlyError::audioEngineFailure("No audio input device available")); },
         "Audio engine error: No audio input device available", false, false, false, false},
        {"sound server refuses",
         [](auto&, auto& d) { d.startError = std::make_exception_ptr(std::runtime_error("Connection refused")); },
         "Audio engine error: Connection refused", false, false, false, false},
        {"no samples", [](auto&, auto& d) { d.samples.clear(); }, std::nullopt, true, true, false, false},
        {"no model",
         [](auto& e, auto&) {
             e.loaded = false;
             e.loadError = std::make_exception_ptr(MurmlyError::modelNotDownloaded("whisper-large-v3-turbo"));
         },
         "Model 'whisper-large-v3-turbo' is not downloaded. Please download it in Settings.", true, false, false, false},
        {"model does not load",
         [](auto& e, auto&) {
             e.loaded = false;
             e.loadError = std::make_exception_ptr(std::runtime_error("Encoder.mlmodelc is damaged"));
         },
         "Transcription failed: Encoder.mlmodelc is damaged", true, false, false, false},
        {"transcription error",
         [](auto& e, auto&) { e.transcribeError = std::make_exception_ptr(std::runtime_error("Invalid audio data provided.")); },
         "Transcription failed: Invalid audio data provided.", true, false, false, false},
        {"empty transcript", [](auto& e, auto&) { e.text.clear(); }, std::nullopt, true, true, false, false},
        // The paste cannot happen: the dictation is still kept (history, and the clipboard holds it).
        {"paste impossible",
         [](auto&, auto& d) { d.pasteError = std::make_exception_ptr(MurmlyError::accessibilityPermissionDenied()); },
         "Accessibility access is required to paste text into other apps.", true, false, true, true},
        {"no window to paste into",
         [](auto&, auto& d) {
             d.pasteError = std::make_exception_ptr(MurmlyError::pasteFailure(std::string(TextPaster::unreachableFocusMessage)));
         },
         "Failed to paste text: " + std::string(TextPaster::unreachableFocusMessage), true, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedEngine engine("Parakeet", STTEngineType::parakeet);
        auto scripted = std::make_shared<test::ScriptedEngine>("Parakeet", STTEngineType::parakeet);
        test::DesktopRecord desktop;
        c.arrange(*scripted, desktop);
        STTEngineRegistry registry(scripted, whisper_, foundation::UserDefaults::standard());
        AppState state;
        ErrorPresenter errors;
        DictationOrchestrator orchestrator(state, errors, registry, test::desktopServices(), desktop.seams());
        orchestrator.configure(nullptr, &history_);
        const auto storedBefore = storedCount();

        orchestrator.startRecording();
        orchestrator.stopRecording();
        ASSERT_TRUE(runUntil([&] { return !orchestrator.isStartingRecording() && state.recordingState() == RecordingState::idle && desktop.stops + desktop.starts > 0 &&
                                          (scripted->loads + static_cast<int>(scripted->languages.size()) > 0 || !c.error ||
                                           desktop.startError); }));
        runUntil([&] { return errors.showingError(); }, std::chrono::milliseconds(300));

        EXPECT_EQ(state.recordingState(), RecordingState::idle);
        EXPECT_EQ(errors.currentError() ? std::optional(errors.currentError()->description()) : std::nullopt, c.error);
        EXPECT_EQ(test::pillOf(orchestrator) != nullptr, c.panelShown);
        if (c.panelShown) {
            EXPECT_EQ(test::pillOf(orchestrator)->hasPendingDismissal(), !c.fadesAtOnce);
            // Where the paste failed, the pill says the text waits on the clipboard.
            const bool copied = c.error && c.error->find("paste") != std::string::npos;
            EXPECT_EQ(test::pillOf(orchestrator)->noticeText(), copied ? QString(TextPaster::copiedNotice) : QString());
        }
        EXPECT_EQ(!desktop.pastedTexts().empty(), c.pasted);
        EXPECT_EQ(storedCount() - storedBefore, c.stored ? 1u : 0u);
        if (c.pasted) {
            EXPECT_EQ(state.lastTranscription(), "hello world");
        }
    }
}

TEST_F(DictationOrchestratorTest, ASecondStopWhileProcessingCannotLeaveTheMicrophoneOpen) {
    // The engine holds the dictation in `transcribing` until released.
    std::atomic<bool> release{false};
    parakeet_->hold = [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    orchestrator_.toggleRecording();
    ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_.stopRecording();
    EXPECT_EQ(appState_.recordingState(), RecordingState::transcribing);
    // A tap on the pill and a key-up close behind, then a press of the toggle shortcut.
    orchestrator_.stopRecording();
    orchestrator_.toggleRecording();
    orchestrator_.startRecording();
    EXPECT_EQ(desktop_.starts, 1);
    EXPECT_EQ(desktop_.stops, 1);
    release = true;
    ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    EXPECT_EQ(desktop_.pastedTexts().size(), 1u);
    EXPECT_EQ(desktop_.starts, 1);
}

// The microphone stops during a recording: the words captured are held for the user's answer, and
// nothing the user does meanwhile drops them. A new recording that fails at once, or one that runs
// and is cut again (its words added), leaves them held; "Transcribe" chosen while a dictation runs
// takes them once that one has ended. Only "Discard" drops them.
TEST_F(DictationOrchestratorTest, WordsHeldAfterTheMicrophoneStoppedAreDroppedOnlyByTheUser) {
    std::vector<double> asked;
    QObject receiver;
    QObject::connect(&orchestrator_, &DictationOrchestrator::recordingInterrupted, &receiver,
                     [&](double seconds) { asked.push_back(seconds); });
    const auto recordAndCut = [&] {
        orchestrator_.startRecording();
        ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        emit orchestrator_.audioCaptureService().captureFailed("the sound server went away", 1.0);
        ASSERT_EQ(appState_.recordingState(), RecordingState::idle);
    };
    ASSERT_NO_FATAL_FAILURE(recordAndCut());
    EXPECT_EQ(asked, std::vector<double>{1.0});
    EXPECT_FALSE(shownError()) << "an error beside the question";
    ASSERT_TRUE(orchestrator_.hasInterruptedRecording());

    // The shortcut pressed again while the question is open, the sound server still gone.
    desktop_.startError = std::make_exception_ptr(MurmlyError::audioEngineFailure("Connection refused"));
    orchestrator_.startRecording();
    ASSERT_TRUE(runUntil([&] { return !orchestrator_.isStartingRecording(); }));
    EXPECT_TRUE(orchestrator_.hasInterruptedRecording()) << "a failed start dropped the held words";
    errors_.dismiss();
    desktop_.startError = nullptr;

    // A recording that runs and is cut too: its words are added to the held ones.
    ASSERT_NO_FATAL_FAILURE(recordAndCut());
    EXPECT_EQ(asked, (std::vector<double>{1.0, 2.0}));

    // "Transcribe" while another dictation records: the held words follow that one.
    orchestrator_.startRecording();
    ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_.transcribeInterruptedRecording();
    EXPECT_EQ(appState_.recordingState(), RecordingState::recording);
    orchestrator_.stopRecording();
    ASSERT_TRUE(runUntil([&] { return desktop_.pastedTexts().size() == 2 && appState_.recordingState() == RecordingState::idle; }))
        << desktop_.pastedTexts().size() << " pasted";
    EXPECT_FALSE(orchestrator_.hasInterruptedRecording());
    EXPECT_EQ(storedCount(), 2u);

    // Discarding is the user's choice.
    ASSERT_NO_FATAL_FAILURE(recordAndCut());
    orchestrator_.discardInterruptedRecording();
    EXPECT_FALSE(orchestrator_.hasInterruptedRecording());

    // Murmly ends before the user answered: the words go the way of a recording the quit ends.
    ASSERT_NO_FATAL_FAILURE(recordAndCut());
    EXPECT_TRUE(orchestrator_.finishDictation(std::chrono::seconds(10)));
    EXPECT_EQ(desktop_.pastedTexts().size(), 3u);
    EXPECT_EQ(storedCount(), 3u);
}

// Murmly ends during the recording that followed a cut, the words of the cut still held: when the
// quit's wait returns, both dictations are pasted and stored, whether the user had not answered
// yet or had chosen "Transcribe" (which waits for that recording to end).
TEST_F(DictationOrchestratorTest, WordsHeldAfterTheMicrophoneStoppedOutliveAQuitDuringTheNextRecording) {
    const struct {
        const char* name;
        bool transcribeChosen;
    } cases[] = {{"not answered yet", false}, {"Transcribe chosen during the recording", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppState state;
        ErrorPresenter errors;
        DictationOrchestrator orchestrator(state, errors, registry_, test::desktopServices(), desktop_.seams());
        orchestrator.configure(nullptr, &history_);
        const std::size_t pastedBefore = desktop_.pastedTexts().size();
        const std::size_t storedBefore = storedCount();
        const auto record = [&] {
            orchestrator.startRecording();
            ASSERT_TRUE(runUntil([&] { return state.recordingState() == RecordingState::recording; }));
        };
        ASSERT_NO_FATAL_FAILURE(record());
        emit orchestrator.audioCaptureService().captureFailed("the sound server went away", 1.0);
        ASSERT_TRUE(orchestrator.hasInterruptedRecording());
        ASSERT_NO_FATAL_FAILURE(record());
        if (c.transcribeChosen) orchestrator.transcribeInterruptedRecording();

        EXPECT_TRUE(orchestrator.finishDictation(std::chrono::seconds(10)));
        EXPECT_EQ(desktop_.pastedTexts().size() - pastedBefore, 2u);
        EXPECT_EQ(storedCount() - storedBefore, 2u);
        EXPECT_FALSE(orchestrator.hasInterruptedRecording());
        EXPECT_EQ(state.recordingState(), RecordingState::idle);
    }
}

TEST_F(DictationOrchestratorTest, TheEngineChosenAtTheStopServesTheWholeDictation) {
    parakeet_->loaded = false;
    std::atomic<bool> release{false};
    parakeet_->hold = [&] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    orchestrator_.startRecording();
    orchestrator_.stopRecording();
    ASSERT_TRUE(runUntil([&] { return !orchestrator_.isStartingRecording(); }));
    registry_.setActiveEngineType(STTEngineType::whisper);  // switched in the settings meanwhile
    release = true;
    ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    EXPECT_EQ(parakeet_->loads, 1);
    EXPECT_EQ(whisper_->loads, 0);
    EXPECT_FALSE(shownError());
}

TEST_F(DictationOrchestratorTest, QuittingWhileAPasteWaitsForTheGuiThreadReturns) {
    // The real paster; its first step needs this (GUI) thread, which stops serving events, as it
    // does at quit once the event loop has ended.
    std::atomic<bool> pasting{false};
    std::atomic<bool> seen{false};
    DictationOrchestrator::Seams seams = desktop_.seams();
    seams.paste = [&pasting, &seen](const std::string& text, bool restore, std::stop_token stop) {
        pasting = true;
        // Not before this thread has stopped serving events: a loaded machine could otherwise
        // serve the paste's first step (and its end) while the test still waits for `pasting`.
        while (!seen && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        TextPaster::paste(text, restore, stop);
    };
    auto orchestrator = std::make_unique<DictationOrchestrator>(appState_, errors_, registry_, test::desktopServices(), std::move(seams));
    orchestrator->startRecording();
    orchestrator->stopRecording();
    ASSERT_TRUE(runUntil([&] { return pasting.load(); }));
    seen = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the paste is now waiting for this thread
    orchestrator.reset();  // must return
    EXPECT_EQ(appState_.recordingState(), RecordingState::pasting);
}

// The dictation reads the settings it is handed, afresh at each dictation, and never the
// process's own store (which here says the opposite).
TEST_F(DictationOrchestratorTest, ADictationReadsTheSettingsItIsHanded) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("dictation-settings-" + std::to_string(::getpid()) + ".json");
    auto& global = foundation::UserDefaults::standard();
    global.set("autoDetectLanguage", true);
    global.set("selectedLanguage", "fr");
    global.set("restoreClipboard", true);
    foundation::UserDefaults handed(file);
    handed.set("autoDetectLanguage", false);
    handed.set("selectedLanguage", "de");
    handed.set("restoreClipboard", false);
    auto services = test::desktopServices();
    services.settings = DictationSettings(handed);
    std::mutex mutex;
    std::vector<bool> restores;
    auto seams = desktop_.seams();
    seams.paste = [&](const std::string&, bool restore, std::stop_token) {
        std::lock_guard lock(mutex);
        restores.push_back(restore);
    };
    {
        DictationOrchestrator orchestrator(appState_, errors_, registry_, std::move(services), std::move(seams));
        orchestrator.configure(nullptr, &history_);
        const auto dictate = [&] {
            orchestrator.startRecording();
            orchestrator.stopRecording();
            return runUntil([&] {
                return !orchestrator.isStartingRecording() && appState_.recordingState() == RecordingState::idle &&
                       storedCount() == restores.size();
            });
        };
        ASSERT_TRUE(dictate());
        handed.set("autoDetectLanguage", true);
        handed.set("restoreClipboard", true);
        ASSERT_TRUE(dictate());
    }
    EXPECT_EQ(parakeet_->languages, (std::vector<std::string>{"de", "auto"}));
    EXPECT_EQ(restores, (std::vector<bool>{false, true}));
    for (const char* key : {"autoDetectLanguage", "selectedLanguage", "restoreClipboard"}) global.remove(key);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace murmly
