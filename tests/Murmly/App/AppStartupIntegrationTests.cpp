#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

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
    APIKeyStore::configureForTesting(keyring, "murmly-app-tests");
    {
        MurmlyApp app;
        app.start();  // returns while the keyring has not answered
        EXPECT_TRUE(QTest::qWaitFor([&] { return keyring->asked.load(); }, 10000));
        EXPECT_FALSE(settings.bool_("keychain_metadata_migrated"));
        keyring->release();
    }
    EXPECT_TRUE(settings.bool_("keychain_metadata_migrated"));  // finished before the application went
    APIKeyStore::resetForTesting();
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
    QMenu* menu = app.trayMenu();
    ASSERT_NE(menu, nullptr);
    QStringList texts;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) texts << action->text();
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

    menu->actions().at(2)->trigger();  // History…
    ASSERT_NE(app.appDelegate().historyWindow(), nullptr);
    EXPECT_TRUE(app.appDelegate().historyWindow()->isVisible());
    menu->actions().at(3)->trigger();  // Settings…
    ASSERT_NE(app.appDelegate().settingsWindow(), nullptr);
    EXPECT_TRUE(app.appDelegate().settingsWindow()->isVisible());
}

}  // namespace
}  // namespace murmly
