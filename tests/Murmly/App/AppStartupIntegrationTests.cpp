#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/ModelReadiness.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/FakeDBusService.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/LoopbackServer.hpp"
#include "HeldKeys.hpp"

#include <X11/keysym.h>
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Settings/LLMSettingsView.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/ProviderCard.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDBusMessage>
#include <QListWidget>
#include <QMessageBox>
#include <QToolButton>
#include <QDir>
#include <QScreen>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// After every Qt header: Xlib's macros (None, Bool, Status...) would break them. The keychain's
// Status is meant below, not Xlib's.
#include "tests/support/TestWindowManager.hpp"
#include <X11/Xlib.h>
#undef Status

namespace murmly {
namespace {

// Each test may run in a process of its own, which then also starts with the unreadable files
// the environment leaves for the first test: put those aside here, so that only the test about
// them sees a start-up problem.
void prepare(bool onboardingComplete) {
    auto& settings = foundation::UserDefaults::standard();
    (void)settings.takeLoadError();
    const auto history = TranscriptionRecord::defaultStorePath();
    std::ifstream file(history, std::ios::binary);
    char header[16] = {};
    file.read(header, sizeof header);
    if (file && std::string(header, 15) != "SQLite format 3") {
        file.close();
        std::filesystem::remove(history);
    }
    settings.set("isOnboardingComplete", onboardingComplete);
    settings.set("selectedSTTEngine", "whisper");  // no model file: the background load ends at once
}

// A locked or hung keyring: every read waits until the test lets it answer (with no item).
class HeldKeychain final : public keychain::Keychain {
public:
    keychain::Status add(const keychain::GenericPassword&) override { return keychain::status::success; }
    keychain::Status remove(const std::string&, const std::string&) override { return keychain::status::itemNotFound; }
    keychain::Status copy(const std::string&, const std::string&, std::vector<std::uint8_t>&) override {
        asked = true;
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return open_; });
        return keychain::status::itemNotFound;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        released_.notify_all();
    }
    std::atomic<bool> asked{false};

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// A Whisper model file where the model manager looks for it: the model counts as downloaded (the
// engine would fail to load it, which these tests never get to).
void placeWhisperModel(MurmlyApp& app) {
    const auto file = app.modelManager().modelsDirectory() / (STTModel::whisperLargeV3Turbo().id + ".bin");
    std::ofstream(file) << "not a real model";
    app.modelManager().refreshDownloadState();
}

void removeWhisperModel(MurmlyApp& app) {
    std::filesystem::remove(app.modelManager().modelsDirectory() / (STTModel::whisperLargeV3Turbo().id + ".bin"));
    app.modelManager().refreshDownloadState();
}

bool anyVisibleWindow(const QWidget* except = nullptr) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != except && window->isVisible()) return true;
    }
    return false;
}

// Runs first in the process: the environment left an unreadable settings file and history store.
TEST(AppStartupIntegrationTests, UnreadableSettingsAndHistoryDoNotStopTheStart) {
    MurmlyApp app;
    const QString problems = app.startupProblems();
    EXPECT_TRUE(problems.contains("The settings could not be read")) << problems.toStdString();
    EXPECT_TRUE(problems.contains("The history could not be opened")) << problems.toStdString();
    // Both old files are kept aside, the store with its write-ahead log, and a fresh store is in use.
    const auto dataFolder = TranscriptionRecord::defaultStorePath().parent_path();
    int aside = 0;
    std::filesystem::path asideStore;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("history.sqlite.corrupt-", 0) == 0 && name.find("-wal") == std::string::npos &&
            name.find("-shm") == std::string::npos) {
            ++aside;
            asideStore = entry.path();
        }
    }
    EXPECT_EQ(aside, 1);
    std::ifstream log(asideStore.string() + "-wal");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "the write-ahead log of that store");
    // Shown once: a second start of the application object has nothing to report.
    prepare(true);
    MurmlyApp again;
    EXPECT_TRUE(again.startupProblems().isEmpty()) << again.startupProblems().toStdString();
}

TEST(AppStartupIntegrationTests, AKeyringThatDoesNotAnswerDoesNotHoldUpTheStart) {
    prepare(true);
    auto& settings = foundation::UserDefaults::standard();
    settings.remove("keychain_metadata_migrated");
    auto keyring = std::make_shared<HeldKeychain>();
    {
        MurmlyApp app({}, std::make_shared<APIKeyStore>(keyring, settings, "murmly-app-tests"));
        app.start();  // returns while the keyring has not answered
        EXPECT_TRUE(QTest::qWaitFor([&] { return keyring->asked.load(); }, 10000));
        EXPECT_FALSE(settings.bool_("keychain_metadata_migrated"));
        keyring->release();
        // Finished once the keyring answers (the end of the application would not wait for it).
        EXPECT_TRUE(QTest::qWaitFor([&] { return settings.bool_("keychain_metadata_migrated"); }, 10000));
    }
    EXPECT_TRUE(settings.bool_("keychain_metadata_migrated"));
}

TEST(AppStartupIntegrationTests, AFirstStartShowsOnboardingAfterASecond) {
    prepare(false);
    MurmlyApp app;
    app.start();
    EXPECT_EQ(app.appDelegate().onboardingWindow(), nullptr);  // not at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appDelegate().onboardingWindow() != nullptr; }, 10000));
    EXPECT_TRUE(app.appDelegate().onboardingWindow()->isVisible());
    EXPECT_EQ(app.appDelegate().onboardingWindow()->size(), QSize(700, 600));
    // The real onboarding, on its engine step, as the application builds it.
    EXPECT_NE(app.appDelegate().onboardingWindow()->findChild<QWidget*>("modelChoiceStep"), nullptr);
}

TEST(AppStartupIntegrationTests, ALaterStartShowsOnlyTheTray) {
    prepare(true);
    MurmlyApp app;
    app.start();
    QTest::qWait(1500);  // past the moment onboarding would open
    EXPECT_EQ(app.appDelegate().onboardingWindow(), nullptr);
    if (app.hasTray()) {
        EXPECT_FALSE(anyVisibleWindow());
    } else {
        // Without a tray the menu-bar window is the way in, as a normal window.
        EXPECT_TRUE(app.menuBarView().isVisible());
        EXPECT_FALSE(anyVisibleWindow(&app.menuBarView()));
    }
}

TEST(AppStartupIntegrationTests, SettingsAndHistoryWindowsAreReusedWhileVisible) {
    prepare(true);
    MurmlyApp app;
    app.start();

    // What the history needs is handed to the delegate once, at start, not at each showing of the
    // menu-bar window.
    app.menuBarView().hide();
    app.showMenuBarWindow();

    for (const std::string name : {"settings", "history"}) {
        auto window = [&] {
            return name == "settings" ? app.appDelegate().settingsWindow() : app.appDelegate().historyWindow();
        };
        auto ask = [&] {
            if (name == "settings") {
                emit app.menuBarView().openSettingsRequested();
            } else {
                emit app.menuBarView().openHistoryRequested();
            }
        };
        ask();
        QWidget* first = window();
        ASSERT_NE(first, nullptr) << name;
        EXPECT_TRUE(first->isVisible()) << name;
        ask();
        EXPECT_EQ(window(), first) << name;  // brought forward, not made again
        first->close();
        ask();
        EXPECT_NE(window(), nullptr) << name;
        EXPECT_TRUE(window()->isVisible()) << name;
    }
    EXPECT_EQ(app.appDelegate().settingsWindow()->windowTitle(), "Murmly Settings");
    EXPECT_NE(app.appDelegate().settingsWindow()->findChild<QWidget*>("generalSettings"), nullptr);  // the real window
    EXPECT_EQ(app.appDelegate().settingsWindow()->size(), QSize(600, 420));
    EXPECT_EQ(app.appDelegate().historyWindow()->windowTitle(), "History");
}

TEST(AppStartupIntegrationTests, TheTrayMenuRecordsAndOpensTheWindows) {
    prepare(true);
    MurmlyApp app;
    app.start();
    placeWhisperModel(app);
    QMenu* menu = app.trayMenu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isVisible()) texts << action->text();
    }
    EXPECT_EQ(texts, (QStringList{"Start Recording", "History\u2026", "Settings\u2026", "Quit Murmly"}));

    // The first entry follows the dictation: stop while recording, unavailable while processing.
    auto* record = menu->findChild<QAction*>("trayRecordAction");
    ASSERT_NE(record, nullptr);
    app.appState().setRecordingState(RecordingState::recording);
    EXPECT_EQ(record->text(), "Stop Recording");
    app.appState().setRecordingState(RecordingState::transcribing);
    EXPECT_FALSE(record->isEnabled());
    app.appState().setRecordingState(RecordingState::idle);
    EXPECT_EQ(record->text(), "Start Recording");
    EXPECT_TRUE(record->isEnabled());

    menu->actions().at(3)->trigger();  // History…
    ASSERT_NE(app.appDelegate().historyWindow(), nullptr);
    EXPECT_TRUE(app.appDelegate().historyWindow()->isVisible());
    menu->actions().at(4)->trigger();  // Settings…
    ASSERT_NE(app.appDelegate().settingsWindow(), nullptr);
    EXPECT_TRUE(app.appDelegate().settingsWindow()->isVisible());

    // Without a model "Start Recording" is unavailable, and the entry above it says why.
    removeWhisperModel(app);
    EXPECT_FALSE(record->isEnabled());
    auto* modelState = menu->findChild<QAction*>("trayModelState");
    ASSERT_NE(modelState, nullptr);
    EXPECT_TRUE(modelState->isVisible());
    EXPECT_EQ(modelState->text(), "No speech model");
    removeWhisperModel(app);
}

// The stock desktop without a tray: the window is a normal window that stays when another one
// takes the focus, nothing says "Ready" while no model can run, and a dictation refused while the
// user works elsewhere is told by a desktop notification.
TEST(AppStartupIntegrationTests, WithoutATrayTheWindowStaysAndAFailureNobodySawIsNotified) {
    prepare(true);  // Whisper without its model
    testing::FakeDBusService notifications(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    ASSERT_TRUE(notifications.registered());
    MurmlyApp app;
    app.start();
    ASSERT_FALSE(app.hasTray()) << "this test is about a desktop without a tray";
    MenuBarView& window = app.menuBarView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    EXPECT_EQ(window.findChild<QLabel*>("statusLabel")->text(), "No speech model");
    EXPECT_FALSE(window.recordButton()->isEnabled());
    EXPECT_FALSE(window.recordButton()->toolTip().isEmpty());

    QWidget elsewhere;
    elsewhere.setWindowTitle("another program");
    elsewhere.resize(300, 200);
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return elsewhere.isActiveWindow(); }, 5000));
    QTest::qWait(300);
    EXPECT_TRUE(window.isVisible());

    app.orchestrator().toggleRecording();  // the shortcut, pressed in the other window
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.calls.empty(); }, 10000));
    EXPECT_EQ(app.appState().recordingState(), RecordingState::idle);
    const QVariantList arguments = notifications.calls.front().arguments();
    EXPECT_EQ(arguments.value(3).toString(), "Murmly");
    EXPECT_TRUE(arguments.value(4).toString().startsWith("Model 'Whisper Large v3 Turbo' is not downloaded"))
        << arguments.value(4).toString().toStdString();
    EXPECT_TRUE(window.isVisible());
    if (const QByteArray dir = qgetenv("MURMLY_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QApplication::processEvents();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            screen->grabWindow(0).save(QDir(QString::fromLocal8Bit(dir)).filePath("desktop-no-tray.png"));
        }
    }

    // Closed by the user, the window says that Murmly runs on; with no model that could run, it
    // does not promise dictation by shortcut.
    if (window.errorAlert()) window.errorAlert()->accept();
    desktoptest::closeAsTheWindowManagerDoes(window.winId());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 5000));
    const auto closeNotice = [&]() -> std::optional<QString> {
        for (const QDBusMessage& call : notifications.calls) {
            if (call.arguments().value(3).toString() == "Murmly is still running") return call.arguments().value(4).toString();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return closeNotice().has_value(); }, 5000));
    EXPECT_EQ(closeNotice()->toStdString(),
              "The speech model (1.6 GB) is not downloaded yet. Start Murmly again from the application menu to open "
              "its window.");
}

// While the speech model downloads, a dictation is refused with its progress instead of recorded
// and lost, the header says "Downloading…", and a "--toggle" that started Murmly waits for it.
TEST(AppStartupIntegrationTests, DuringTheModelDownloadADictationSaysItIsStillDownloading) {
    std::optional<test::FakeModelHub> hub(std::in_place);
    const std::string repo = "Velarion/parakeet-tdt-0.6b-v3-coreml";
    hub->setListingFault(repo, "", test::FakeModelHub::Fault::stall);
    hub->start();
    sonaric::ModelRegistry::setBaseURL(hub->baseURL());
    prepare(true);
    foundation::UserDefaults::standard().set("selectedSTTEngine", "parakeet");
    {
        MurmlyApp app;
        app.start();  // a build without the shipped model fetches it now
        ASSERT_EQ(app.modelReadiness().state(), ModelReadiness::State::downloading);
        MenuBarView& window = app.menuBarView();
        app.showMenuBarWindow();
        EXPECT_EQ(window.findChild<QLabel*>("statusLabel")->text(), QString::fromUtf8("Downloading…"));
        EXPECT_FALSE(window.recordButton()->isEnabled());
        EXPECT_EQ(window.recordButton()->toolTip(),
                  "Downloading the speech model (0 %). Dictation starts once it is ready.");

        app.orchestrator().toggleRecording();
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.errorPresenter().currentError().has_value(); }, 5000));
        EXPECT_EQ(app.errorPresenter().currentError()->description(),
                  "The speech model is still downloading (0 %). Try again when it is ready.");
        EXPECT_EQ(app.appState().recordingState(), RecordingState::idle);
        app.errorPresenter().dismiss();

        // The press that started Murmly waits for the download, then says why it cannot record.
        app.toggleWhenReady();
        QTest::qWait(200);
        EXPECT_FALSE(app.errorPresenter().currentError().has_value());
        sonaric::ModelRegistry::setBaseURL("http://127.0.0.1:1");
        hub.reset();  // the stalled listing ends without an answer
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.errorPresenter().currentError().has_value(); }, 60000));
        EXPECT_EQ(app.errorPresenter().currentError()->kind(), MurmlyError::Kind::modelDownloadFailed);
        EXPECT_EQ(app.appState().recordingState(), RecordingState::idle);
    }
    foundation::UserDefaults::standard().set("selectedSTTEngine", "whisper");
}

// The desktop holds Alt+Space (its window menu) and the user's own Alt+D: the default moved off
// Alt+Space is told once, by a notification naming the new keys, and the window's hint offers only
// keys that work, never the one it lists as not active.
TEST(AppStartupIntegrationTests, AMovedDefaultIsToldAndTheHintOffersOnlyKeysThatWork) {
    prepare(true);
    auto& settings = foundation::UserDefaults::standard();
    settings.remove("shortcut.pushToTalk");
    settings.set("shortcut.toggleRecording", std::string("Alt+D"));  // the user's own choice: kept
    testing::HeldKeys desktop({{XK_space, testing::HeldKeys::alt}, {XK_d, testing::HeldKeys::alt}});
    testing::FakeDBusService notifications(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    ASSERT_TRUE(notifications.registered());
    MurmlyApp app;
    app.start();
    EXPECT_EQ(app.movedShortcuts(), "Alt+Space is used by another program, so Push-to-Talk is now Ctrl+Alt+Space.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications.calls.empty(); }, 10000));
    EXPECT_EQ(notifications.calls.front().arguments().value(3).toString(), "Murmly's shortcut changed");
    EXPECT_EQ(notifications.calls.front().arguments().value(4).toString(), app.movedShortcuts());

    app.showMenuBarWindow();
    auto* hint = app.menuBarView().findChild<QLabel*>("hintLabel");
    auto* inactive = app.menuBarView().findChild<QLabel*>("inactiveShortcutsLabel");
    ASSERT_NE(hint, nullptr);
    ASSERT_NE(inactive, nullptr);
    EXPECT_TRUE(inactive->text().contains("Toggle Mode is not active")) << inactive->text().toStdString();
    EXPECT_EQ(hint->text(), "Hold Ctrl+Alt+Space or click above to start");
    settings.remove("shortcut.toggleRecording");
    settings.remove("shortcut.pushToTalk");
}

// Toggle Mode kept on Ctrl+V from an earlier version is not active, and the menu window says so.
// Once the user gives it other keys in Settings, the notice goes at once, not at the next
// dictation.
TEST(AppStartupIntegrationTests, TheNoticeOfAnInactiveShortcutGoesOnceItIsFixedInSettings) {
    prepare(true);
    auto& settings = foundation::UserDefaults::standard();
    settings.set("shortcut.toggleRecording", std::string("Ctrl+V"));
    settings.remove("shortcut.pushToTalk");
    {
        MurmlyApp app;
        app.start();
        ASSERT_FALSE(app.hasTray()) << "this test is about a desktop without a tray";
        MenuBarView& window = app.menuBarView();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
        auto* inactive = window.findChild<QLabel*>("inactiveShortcutsLabel");
        ASSERT_NE(inactive, nullptr);
        EXPECT_TRUE(inactive->isVisible());
        EXPECT_TRUE(inactive->text().startsWith("Toggle Mode is not active: Ctrl+V is a key Murmly pastes with"))
            << inactive->text().toStdString();

        QTest::mouseClick(window.findChild<QToolButton*>("settingsButton"), Qt::LeftButton);
        auto* settingsWindow = qobject_cast<SettingsView*>(app.appDelegate().settingsWindow());
        ASSERT_NE(settingsWindow, nullptr);
        settingsWindow->sidebar()->setCurrentRow(1);  // Hotkeys
        auto* hotkeys = settingsWindow->tabContent()->findChild<HotkeySettingsView*>();
        ASSERT_NE(hotkeys, nullptr);
        ShortcutRecorder* recorder = hotkeys->toggleModeCard()->recorder();
        recorder->startRecording();
        QTest::keyClick(recorder, Qt::Key_Z, Qt::ControlModifier | Qt::AltModifier);
        ASSERT_EQ(recorder->shortcutText(), "Ctrl+Alt+Z");
        EXPECT_TRUE(QTest::qWaitFor([&] { return !inactive->isVisible(); }, 5000)) << inactive->text().toStdString();
        EXPECT_EQ(app.appState().recordingState(), RecordingState::idle);
    }
    settings.remove("shortcut.toggleRecording");
}

// A "--toggle" that started Murmly records as soon as the model is there.
TEST(AppStartupIntegrationTests, AToggleThatStartedMurmlyRecordsOnceTheModelIsReady) {
    prepare(true);
    MurmlyApp app;
    app.start();
    placeWhisperModel(app);
    app.toggleWhenReady();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appState().recordingState() == RecordingState::recording; }, 10000));
    app.orchestrator().toggleRecording();
    QTest::qWaitFor([&] { return app.appState().recordingState() == RecordingState::idle; }, 20000);
    removeWhisperModel(app);
}

// Without a tray the menu window stays open beside Settings: its AI row follows the switch and
// the provider as they are changed there, not at the next dictation, and a key the service
// refuses during a dictation's enhancement as soon as it is refused, with the AI card beside it.
TEST(AppStartupIntegrationTests, WithoutATrayTheMenuWindowsAIRowFollowsTheAISettings) {
    prepare(true);
    test::LoopbackServer service;
    service.http().Post("/v1/messages", [](const httplib::Request&, httplib::Response& response) {
        response.status = 401;
        response.set_content(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
                             "application/json");
    });
    service.start();
    ::setenv(ServiceEndpoint::claudeOverrideVariable, service.url("").c_str(), 1);
    auto& settings = foundation::UserDefaults::standard();
    settings.set("llmEnabled", false);
    settings.set("llmProvider", std::string("claude"));
    auto keys = std::make_shared<APIKeyStore>(keychain::Keychain::standard(), settings, "com.murmly.tests.app");
    keys->save("sk-ant-test-0123456789-abcdefghij", APIKeyProvider::claude);  // stored, never refused: "Active"
    settings.remove("openai_api_key_exists");
    MurmlyApp app({}, keys);
    app.start();
    ASSERT_FALSE(app.hasTray()) << "this test is about a desktop without a tray";
    MenuBarView& window = app.menuBarView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
    QTest::mouseClick(window.findChild<QToolButton*>("settingsButton"), Qt::LeftButton);
    auto* settingsWindow = qobject_cast<SettingsView*>(app.appDelegate().settingsWindow());
    ASSERT_NE(settingsWindow, nullptr);
    settingsWindow->sidebar()->setCurrentRow(3);  // AI Processing
    auto* ai = settingsWindow->tabContent()->findChild<LLMSettingsView*>();
    ASSERT_NE(ai, nullptr);

    auto* row = window.findChild<QWidget*>("aiRow");
    const auto rowSays = [&]() -> QString {
        if (!row->isVisibleTo(&window)) return {};
        return window.findChild<QLabel*>("aiProviderName")->text() + " · " + window.findChild<QLabel*>("aiState")->text();
    };
    EXPECT_EQ(rowSays(), "");
    auto* enable = ai->findChild<QCheckBox*>("llmEnabled");
    enable->click();
    EXPECT_EQ(rowSays(), "Claude API · AI On");
    QTest::mouseClick(ai->card(LLMProviderType::openai), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(rowSays(), "OpenAI API · Key needed");
    QTest::mouseClick(ai->card(LLMProviderType::claude), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(rowSays(), "Claude API · AI On");
    EXPECT_EQ(ai->card(LLMProviderType::claude)->statusText(), "Active");
    // A dictation's enhancement, on a worker thread as the dictation runs it.
    std::thread([&] { EXPECT_ANY_THROW(app.orchestrator().llmEnhancer()->enhance("um hello")); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return rowSays() == "Claude API · Key needed"; }, 5000)) << rowSays().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return ai->card(LLMProviderType::claude)->statusText() == "Key needed"; }, 5000));
    enable->click();
    EXPECT_EQ(rowSays(), "");
    keys->delete_(APIKeyProvider::claude);
    ::unsetenv(ServiceEndpoint::claudeOverrideVariable);
    for (const char* key : {"llmEnabled", "llmProvider", "claude_api_key_last_check"}) settings.remove(key);
}

// The question about the words held after the microphone stopped stays in sight when a new
// dictation fails beside it (its alert opens below it, under a window manager that stacks and
// places dialogs), and after a second cut it counts both rather than claiming one long recording.
TEST(AppStartupIntegrationTests, AFailedStartLeavesTheMicrophoneQuestionInSight) {
    prepare(true);  // Whisper without its model: a new dictation is refused with an alert
    testing::TestWindowManager manager;
    ASSERT_TRUE(manager.started()) << "openbox did not start (tools/install-deps.sh installs it)";
    MurmlyApp app;
    app.start();
    ASSERT_FALSE(app.hasTray()) << "this test is about a desktop without a tray";
    MenuBarView& window = app.menuBarView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto question = [] {
        for (QWidget* each : QApplication::topLevelWidgets()) {
            if (each->objectName() == "interruptedRecording" && each->isVisible()) return qobject_cast<QMessageBox*>(each);
        }
        return static_cast<QMessageBox*>(nullptr);
    };
    emit app.orchestrator().recordingInterrupted(2.1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return question() != nullptr; }, 5000));
    EXPECT_EQ(question()->text(), "The microphone stopped after 2.1 s. Transcribe and paste what was recorded?");
    emit app.orchestrator().recordingInterrupted(3.1);  // cut again: both pieces are held
    EXPECT_EQ(question()->text(),
              "The microphone stopped 2 times; 3.1 s were recorded in all. Transcribe and paste what was recorded?");

    app.orchestrator().toggleRecording();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.errorAlert() != nullptr; }, 10000));
    QMessageBox* alert = window.errorAlert();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(alert));
    // Where the windows are on the screen once the manager has placed them.
    const auto onScreen = [&](QWidget* widget) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(manager.display(), widget->winId(), &attributes);
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(manager.display(), widget->winId(), DefaultRootWindow(manager.display()), 0, 0, &x, &y,
                              &child);
        return QRect(x, y, attributes.width, attributes.height);
    };
    // Placed: the manager lists each window as its client and shows it.
    const auto placed = [&](QWidget* widget) {
        const auto clients = testing::clientsBottomFirst(manager.display());
        XWindowAttributes attributes{};
        return std::count(clients.begin(), clients.end(), widget->winId()) == 1 &&
               XGetWindowAttributes(manager.display(), widget->winId(), &attributes) && attributes.map_state == IsViewable;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return placed(alert) && placed(question()); }, 10000))
        << "the window manager did not place the alert and the question";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !onScreen(alert).intersects(onScreen(question())); }, 3000))
        << "the alert at " << onScreen(alert).y() << " covers the question at " << onScreen(question()).y();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(onScreen(alert)));
    EXPECT_TRUE(screen.contains(onScreen(question())));
    if (const QByteArray dir = qgetenv("MURMLY_SCREENSHOT_DIR"); !dir.isEmpty()) {
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QDir(QString::fromLocal8Bit(dir)).filePath("question-and-alert.png"));
    }
    alert->accept();
    question()->reject();  // Discard
}

}  // namespace
}  // namespace murmly
