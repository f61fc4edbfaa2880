#include "Murmly/App/AppDelegate.hpp"
#include "Murmly/MurmlyApp.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/MenuBarView.hpp"
#include "Platform/Foundation/NotificationCenter.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
    // Both old files are kept aside, and a fresh store is in use.
    const auto dataFolder = TranscriptionRecord::defaultStorePath().parent_path();
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dataFolder)) {
        if (entry.path().filename().string().rfind("history.sqlite.corrupt-", 0) == 0) ++aside;
    }
    EXPECT_EQ(aside, 1);
    // Shown once: a second start of the application object has nothing to report.
    prepare(true);
    MurmlyApp again;
    EXPECT_TRUE(again.startupProblems().isEmpty()) << again.startupProblems().toStdString();
}

TEST(AppStartupIntegrationTests, AFirstStartShowsOnboardingAfterASecond) {
    prepare(false);
    MurmlyApp app;
    app.start();
    EXPECT_EQ(app.appDelegate().onboardingWindow(), nullptr);  // not at once
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appDelegate().onboardingWindow() != nullptr; }, 10000));
    EXPECT_TRUE(app.appDelegate().onboardingWindow()->isVisible());
    EXPECT_EQ(app.appDelegate().onboardingWindow()->size(), QSize(700, 600));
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
    auto& centre = foundation::NotificationCenter::defaultCenter();

    // The history opens only once the menu-bar window has been shown.
    app.appDelegate().setAppState(nullptr);
    app.appDelegate().setModelContext(nullptr);
    centre.post(MenuBarView::openHistoryNotification);
    EXPECT_EQ(app.appDelegate().historyWindow(), nullptr);
    app.menuBarView().hide();
    app.showMenuBarWindow();  // its appear action hands them over

    for (const char* name : {MenuBarView::openSettingsNotification, MenuBarView::openHistoryNotification}) {
        auto window = [&] {
            return std::string(name) == MenuBarView::openSettingsNotification ? app.appDelegate().settingsWindow()
                                                                              : app.appDelegate().historyWindow();
        };
        centre.post(name);
        QWidget* first = window();
        ASSERT_NE(first, nullptr) << name;
        EXPECT_TRUE(first->isVisible()) << name;
        centre.post(name);
        EXPECT_EQ(window(), first) << name;  // brought forward, not made again
        first->close();
        centre.post(name);
        EXPECT_NE(window(), nullptr) << name;
        EXPECT_TRUE(window()->isVisible()) << name;
    }
    EXPECT_EQ(app.appDelegate().settingsWindow()->windowTitle(), "Murmly Settings");
    EXPECT_EQ(app.appDelegate().settingsWindow()->size(), QSize(600, 420));
    EXPECT_EQ(app.appDelegate().historyWindow()->windowTitle(), "History");
}

}  // namespace
}  // namespace murmly
