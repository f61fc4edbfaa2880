// The whole dictation road on the test desktop: the object graph that the application entry
// builds, the real hotkeys (pressed through XTEST), the microphone (the sound server's null sink
// monitor, into which a sentence is played), the Parakeet and Whisper engines over their fixture
// models, the paste into a separate X11 text window that has the focus, the clipboard restored,
// the history database and the status pill.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "DictationFakes.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "tests/Murmly/Engines/ParakeetDictationAudio.hpp"
#include "tests/support/EventLoopProgress.hpp"
#include "tests/support/PrivateSoundServer.hpp"

#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngine.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/StatusPill/StatusBarView.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <thread>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using desktoptest::TextWindow;
using desktoptest::Keyboard;
using desktoptest::waitUntil;

// What the status pill showed while the state changed.
struct PillWatch {
    std::set<RecordingState> shown;
    bool focused = false;
};

// The application's object graph, in the order the entry builds it, with the shipped Parakeet
// model being the fixture model and a Whisper file that is the tiny fixture model.
class DictationRoadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path support = foundation::FileLocations::applicationSupport();
        models_ = new ModelManager({support, fs::path(MURMLY_TEST_FIXTURES_DIR) / "parakeet" / ModelManager::parakeetFolderName});
        registry_ = STTEngineRegistry::withStandardEngines(*models_, foundation::UserDefaults::standard()).release();
        container_ = new persistence::ModelContainer(support / "Murmly" / "history.sqlite", TranscriptionRecord::schema());
        appState_ = new AppState;
        errors_ = new ErrorPresenter;
        enhancer_ = new LLMEnhancer(
            std::make_shared<APIKeyStore>(keychain::Keychain::standard(), foundation::UserDefaults::standard()),
            foundation::UserDefaults::standard());
        history_ = new HistoryService;
        history_->setModelContext(&container_->mainContext());
        auto seams = test::withPill();
        // The microphone as the application stops it, keeping a copy of what the recogniser gets.
        seams.stopCapture = [] {
            recording_ = orchestrator_->audioCaptureService().stopCapture();
            return recording_;
        };
        orchestrator_ = new DictationOrchestrator(*appState_, *errors_, *registry_, test::desktopServices(), seams);
        orchestrator_->configure(enhancer_, history_);
        // The launch-time load, which nobody waits for: it must not race the install of the
        // shipped model that the model manager starts.
        // It is joined at the end of the suite only so that the process does not exit under it.
        launchLoad_ = new std::thread([] {
            try {
                registry_->loadActiveEngine();
            } catch (...) {
            }
        });
        wav_ = (fs::temp_directory_path() / ("dictation-" + std::to_string(::getpid()) + ".wav")).string();
        test::writeWav(wav_, test::parakeetDictationAudio(2, 2));
    }
    static void TearDownTestSuite() {
        launchLoad_->join();
        delete launchLoad_;
        delete orchestrator_;
        delete history_;
        delete enhancer_;
        delete errors_;
        delete appState_;
        delete container_;
        delete registry_;
        delete models_;
        fs::remove(wav_);
        recording_.clear();
    }

    DictationRoadTest() {
        QObject::connect(appState_, &AppState::recordingStateChanged, &context_, [this] {
            // Queued: looks after the pill has followed the change.
            QMetaObject::invokeMethod(&context_, [this, state = appState_->recordingState()] {
                StatusBarPanel* panel = test::pillOf(*orchestrator_);
                if (panel && panel->isVisible() && panel->hostingView() && panel->hostingView()->recordingState() == state) {
                    pill_.shown.insert(state);
                }
                if (QGuiApplication::focusWindow()) pill_.focused = true;
            }, Qt::QueuedConnection);
        });
    }

    // Plays the sentence into the sound server while the microphone records, and waits until
    // all of it has been captured.
    void speak() {
        auto& capture = orchestrator_->audioCaptureService();
        ASSERT_TRUE(waitUntil([&] { return capture.bufferManager().count() > 0; })) << "no audio arrived";
        const std::size_t before = capture.bufferManager().count();
        QProcess player;
        player.start("paplay", {QString::fromStdString(wav_)});
        ASSERT_TRUE(player.waitForFinished(30000));
        ASSERT_EQ(player.exitCode(), 0) << player.readAllStandardError().toStdString();
        const std::size_t spoken = test::parakeetDictationAudio(2, 2).size();
        ASSERT_TRUE(waitUntil([&] { return capture.bufferManager().count() >= before + spoken; }));
    }

    // The words the Parakeet fixture hears in the recording, which must be the sentence spoken.
    // The sound server delays the sentence by a chance amount, and where its tones start within
    // an encoder frame (1280 samples) matters to the fixture recogniser: in a band of a few
    // samples it hears syllables twice or drops one, for every tone alike, since all start at
    // the same place within their frames. Read from half a frame later, clear of that band, such
    // a recording must give the sentence; the dictation must paste what was heard, word for word.
    static std::string heardSentence() {
        STTEngine& engine = registry_->parakeet();
        const std::string heard = engine.transcribe(recording_, "auto").text;
        if (heard != test::parakeetDictationText()) {
            constexpr std::ptrdiff_t halfFrame = 640;
            const std::vector<float> later(recording_.begin() + std::min<std::ptrdiff_t>(halfFrame, std::ssize(recording_)),
                                           recording_.end());
            EXPECT_EQ(engine.transcribe(later, "auto").text, test::parakeetDictationText())
                << "the recording does not hold the sentence once and whole; the recogniser heard '" << heard << "'";
        }
        return heard;
    }

    // One dictation into the text window; `press` and `release` work the shortcut, and
    // `expectedText` says, once the recording is over, what must arrive.
    void dictateInto(const std::function<std::string()>& expectedText, const std::function<void()>& press,
                     const std::function<void()>& release) {
        TextWindow window({"--clipboard", "PREVIOUS"});
        ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
        ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "PREVIOUS"; }));
        const auto storedBefore = TranscriptionRecord::fetch(container_->mainContext()).size();
        pill_ = {};
        recording_.clear();

        press();
        ASSERT_TRUE(waitUntil([&] { return appState_->recordingState() == RecordingState::recording; }));
        speak();
        release();
        ASSERT_TRUE(waitUntil([&] { return appState_->recordingState() != RecordingState::recording; }));
        ASSERT_FALSE(recording_.empty());
        const std::string expected = expectedText();

        ASSERT_TRUE(waitUntil([&] { return window.text() == QString::fromStdString(expected); }))
            << "window holds '" << window.text().toStdString() << "', error: "
            << (errors_->currentError() ? errors_->currentError()->description() : "none");
        ASSERT_TRUE(waitUntil([&] { return appState_->recordingState() == RecordingState::idle; }));
        // The clipboard's earlier content comes back once the paste is done.
        EXPECT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "PREVIOUS"; }));
        EXPECT_TRUE(history_->flush(std::chrono::seconds(10)));
        const auto records = TranscriptionRecord::fetch(container_->mainContext());
        ASSERT_EQ(records.size(), storedBefore + 1);
        EXPECT_EQ(records.front()->text(), expected);
        EXPECT_FALSE(records.front()->enhancedText());
        // The pill followed every stage, and stays (all stages checked) for a while at idle.
        const std::set<RecordingState> stages{RecordingState::idle, RecordingState::recording,
                                              RecordingState::transcribing, RecordingState::pasting};
        waitUntil([&] { return pill_.shown == stages; }, std::chrono::seconds(10));  // the pill watcher's queued look
        EXPECT_EQ(pill_.shown, stages);
        EXPECT_FALSE(pill_.focused) << "the pill took the keyboard focus";
        EXPECT_FALSE(errors_->showingError()) << errors_->currentError()->description();
        // The pill fades out after the dictation.
        EXPECT_TRUE(waitUntil([] { return !test::pillOf(*orchestrator_)->isVisible(); }));
    }

    static inline persistence::ModelContainer* container_ = nullptr;
    static inline ModelManager* models_ = nullptr;
    static inline STTEngineRegistry* registry_ = nullptr;
    static inline AppState* appState_ = nullptr;
    static inline ErrorPresenter* errors_ = nullptr;
    static inline LLMEnhancer* enhancer_ = nullptr;
    static inline HistoryService* history_ = nullptr;
    static inline DictationOrchestrator* orchestrator_ = nullptr;
    static inline std::thread* launchLoad_ = nullptr;
    static inline std::string wav_;
    static inline std::vector<float> recording_;  // the last one the microphone gave
    QObject context_;
    PillWatch pill_;
    Keyboard keyboard_;
};

TEST_F(DictationRoadTest, PushToTalkWithParakeet) {
    registry_->setActiveEngineType(STTEngineType::parakeet);
    dictateInto(heardSentence, [&] { keyboard_.key(XK_Alt_L, true), keyboard_.key(XK_space, true); },
                [&] { keyboard_.key(XK_space, false), keyboard_.key(XK_Alt_L, false); });
}

TEST_F(DictationRoadTest, ToggleWithParakeet) {
    registry_->setActiveEngineType(STTEngineType::parakeet);
    dictateInto(heardSentence, [&] { keyboard_.tap(XK_Alt_L, XK_d); },
                [&] { keyboard_.tap(XK_Alt_L, XK_d); });
}

TEST_F(DictationRoadTest, PushToTalkWithWhisper) {
    auto& registry = *registry_;
    registry.setActiveEngineType(STTEngineType::whisper);
    // Without its model file, the dictation ends with the engine's error.
    errors_->dismiss();
    orchestrator_->startRecording();
    ASSERT_TRUE(waitUntil([&] { return orchestrator_->audioCaptureService().bufferManager().count() > 0; }));
    orchestrator_->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return errors_->showingError(); }));
    EXPECT_EQ(errors_->currentError()->description(),
              "Model 'whisper-large-v3-turbo' is not downloaded. Please download it in Settings.");
    EXPECT_EQ(appState_->recordingState(), RecordingState::idle);
    errors_->dismiss();

    // The tiny fixture model as the downloaded model: its decoder always says the same words.
    const auto destination = models_->modelPath(STTModel::whisperLargeV3Turbo());
    fs::create_directories(destination.parent_path());
    fs::copy_file(fs::path(MURMLY_TEST_FIXTURES_DIR) / "whisper" / "tiny-80-f16.bin", destination,
                  fs::copy_options::overwrite_existing);
    dictateInto([] { return "Hello world. Grüße"; }, [&] { keyboard_.key(XK_Alt_L, true), keyboard_.key(XK_space, true); },
                [&] { keyboard_.key(XK_space, false), keyboard_.key(XK_Alt_L, false); });
    registry.setActiveEngineType(STTEngineType::parakeet);
}

TEST_F(DictationRoadTest, WithoutASoundServerTheRecordingDoesNotStart) {
    desktoptest::ScopedEnvironment environment;
    environment.set("PULSE_SERVER", "unix:/nonexistent/murmly-no-sound-server");
    errors_->dismiss();
    orchestrator_->toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return errors_->showingError(); }));
    EXPECT_EQ(errors_->currentError()->kind(), MurmlyError::Kind::audioEngineFailure);
    EXPECT_EQ(errors_->currentError()->description().rfind("Audio engine error: ", 0), 0u);
    EXPECT_EQ(appState_->recordingState(), RecordingState::idle);
    errors_->dismiss();
}

// The microphone dying mid-recording (the sound server killed, the only source removed) ends the
// recording at once and asks; what was captured is held for the user to transcribe or drop.
TEST_F(DictationRoadTest, AMicrophoneThatDiesEndsTheRecordingAndKeepsWhatWasCaptured) {
    for (const std::string fault : {"server killed", "source removed"}) {
        SCOPED_TRACE(fault);
        testing::PrivateSoundServer sound;
        ASSERT_TRUE(sound.ready());
        desktoptest::ScopedEnvironment environment;
        environment.set("PULSE_SERVER", sound.address());
        errors_->dismiss();
        std::optional<double> interrupted;
        QObject receiver;
        QObject::connect(orchestrator_, &DictationOrchestrator::recordingInterrupted, &receiver,
                         [&](double seconds) { interrupted = seconds; });

        orchestrator_->toggleRecording();
        ASSERT_TRUE(waitUntil([&] { return appState_->recordingState() == RecordingState::recording; }));
        auto& capture = orchestrator_->audioCaptureService();
        ASSERT_TRUE(waitUntil([&] { return capture.bufferManager().count() >= 8000; }));
        if (fault == "server killed") {
            sound.kill();
        } else {
            ASSERT_TRUE(sound.pactl({"unload-module", "module-null-sink"}));
        }

        ASSERT_TRUE(waitUntil([&] { return appState_->recordingState() == RecordingState::idle; }, std::chrono::seconds(10)))
            << "still recording after the microphone died";
        ASSERT_TRUE(waitUntil([&] { return interrupted.has_value(); }));
        // The question that offers the words is the one message: no error beside it.
        waitUntil([] { return false; }, std::chrono::milliseconds(200));
        EXPECT_FALSE(errors_->showingError()) << errors_->currentError()->description();
        EXPECT_GE(*interrupted, 0.5);
        EXPECT_TRUE(orchestrator_->hasInterruptedRecording());
        EXPECT_FALSE(capture.isCapturing());

        if (fault == "server killed") {
            // Kept as the dictation only when chosen: it then goes the usual way (here: silence,
            // so nothing is pasted) and ends at idle.
            orchestrator_->transcribeInterruptedRecording();
            EXPECT_EQ(appState_->recordingState(), RecordingState::transcribing);
            EXPECT_FALSE(orchestrator_->hasInterruptedRecording());
            EXPECT_TRUE(waitUntil([&] { return appState_->recordingState() == RecordingState::idle; }));
        } else {
            orchestrator_->discardInterruptedRecording();
            EXPECT_FALSE(orchestrator_->hasInterruptedRecording());
        }
        errors_->dismiss();
    }
}

// A sound server that accepts the connection and never answers must not freeze the interface:
// the press is answered with an error while the event loop keeps running.
TEST_F(DictationRoadTest, AHungSoundServerDoesNotFreezeTheInterface) {
    testing::PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready());
    desktoptest::ScopedEnvironment environment;
    environment.set("PULSE_SERVER", sound.address());
    errors_->dismiss();
    sound.pause(true);
    orchestrator_->toggleRecording();
    // The start waits for the stopped server until its time limit, off the GUI thread.
    EXPECT_TRUE(testing::eventLoopRunsWhile([&] { return orchestrator_->isStartingRecording(); }))
        << "the start held up the event loop";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return errors_->showingError() && !orchestrator_->isStartingRecording(); }, 60000));
    sound.pause(false);
    ASSERT_TRUE(errors_->showingError());
    EXPECT_EQ(errors_->currentError()->kind(), MurmlyError::Kind::audioEngineFailure);
    EXPECT_EQ(appState_->recordingState(), RecordingState::idle);
    errors_->dismiss();
}

// A recording that reaches the capture's limit (here 1 s, the microphone the sound server's
// silent monitor, with no stop coming) ends there as if stopped: what was recorded is
// transcribed, pasted and stored, and the user is told at once and on the pill at the end.
TEST(DictationLimitTest, ARecordingThatReachesTheLimitIsTranscribedPastedStoredAndTold) {
    test::ScriptedRoad road;
    test::DesktopRecord desktop;
    AppState appState;
    ErrorPresenter errors;
    auto services = test::desktopServices();
    services.capture = std::make_unique<AudioCaptureService>(std::make_unique<AudioBufferManager>(1.0));
    auto seams = desktop.seams();
    seams.startCapture = nullptr;  // the real microphone
    seams.stopCapture = nullptr;
    DictationOrchestrator orchestrator(appState, errors, road.registry, std::move(services), seams);
    orchestrator.configure(nullptr, &road.history);
    std::vector<std::pair<QString, QString>> told;
    QObject::connect(&orchestrator, &DictationOrchestrator::stoppedAtLimit,
                     [&](const QString& notice, const QString& why) { told.emplace_back(notice, why); });

    orchestrator.toggleRecording();
    ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::recording; }));
    ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::idle; }, std::chrono::seconds(20)))
        << "still " << static_cast<int>(appState.recordingState()) << " past the limit";

    EXPECT_EQ(road.parakeet->sampleCounts, std::vector<std::size_t>{16000});
    EXPECT_EQ(desktop.pastedTexts(), std::vector<std::string>{"hello world"});
    EXPECT_EQ(road.storedCount(), 1u);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first.toStdString(), "Recording stopped at 1 second");
    EXPECT_TRUE(told[0].second.contains("what came after was not recorded")) << told[0].second.toStdString();
    EXPECT_EQ(test::pillOf(orchestrator)->noticeText().toStdString(), "Recording stopped at 1 second");
    EXPECT_FALSE(errors.showingError()) << errors.currentError()->description();
    EXPECT_FALSE(orchestrator.audioCaptureService().isCapturing());
}

// A window whose program is busy past the paste's wait may still read the dictation: the user is
// told "not pasted yet" (pill and notification), not to paste it. Once it has read, the user is
// told it is pasted after all, on the pill and wherever they look, and the clipboard they had is
// back; where it read nothing by the end of the watch, the user is told then to press the keys.
TEST(DictationLatePasteTest, AReadAfterNotPastedYetWasSaidIsToldAsPasted) {
    for (const bool readsInTheWatch : {true, false}) {
        SCOPED_TRACE(readsInTheWatch ? "reads once it goes on" : "busy past the watch");
        TextWindow window;
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        test::ScriptedRoad road;
        test::DesktopRecord desktop;
        AppState appState;
        ErrorPresenter errors;
        auto seams = desktop.seams();
        seams.paste = nullptr;  // the real paster
        DictationOrchestrator orchestrator(appState, errors, road.registry, test::desktopServices(), seams);
        orchestrator.configure(nullptr, &road.history);
        std::vector<QString> notPasted, pastedAfterAll;
        QObject::connect(&orchestrator, &DictationOrchestrator::leftOnClipboard,
                         [&](const QString& notice, const QString&) { notPasted.push_back(notice); });
        QObject::connect(&orchestrator, &DictationOrchestrator::pastedAfterAll,
                         [&](const QString& notice, const QString&) { pastedAfterAll.push_back(notice); });

        window.setStopped(true);
        orchestrator.toggleRecording();
        ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::recording; }));
        orchestrator.toggleRecording();
        ASSERT_TRUE(waitUntil([&] { return appState.recordingState() == RecordingState::idle; }));
        EXPECT_EQ(notPasted, std::vector<QString>{TextPaster::busyNotice});
        EXPECT_EQ(test::pillOf(orchestrator)->noticeText(), QString(TextPaster::busyNotice));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello world");

        if (!readsInTheWatch) {
            ASSERT_TRUE(waitUntil([&] { return notPasted.size() == 2; })) << "the watch's end was not told";
            EXPECT_EQ(notPasted.back(), QString(TextPaster::unreadNotice));
            EXPECT_EQ(test::pillOf(orchestrator)->noticeText(), QString(TextPaster::unreadNotice));
            EXPECT_TRUE(pastedAfterAll.empty());
            EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello world");
            window.setStopped(false);
            continue;
        }
        window.setStopped(false);
        ASSERT_TRUE(waitUntil([&] { return !pastedAfterAll.empty(); })) << "the late paste was not told";
        EXPECT_EQ(pastedAfterAll, std::vector<QString>{TextPaster::pastedLateNotice});
        EXPECT_EQ(test::pillOf(orchestrator)->noticeText(), QString(TextPaster::pastedLateNotice));
        EXPECT_TRUE(waitUntil([&] { return window.text() == "hello world"; })) << window.text().toStdString();
        EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
        EXPECT_EQ(road.storedCount(), 1u);
    }
}

}  // namespace
}  // namespace murmly
