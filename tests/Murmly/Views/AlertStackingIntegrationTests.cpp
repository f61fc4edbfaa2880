// The menu window's error alert on the test desktop under a real window manager (openbox, which
// keeps the stacking rules desktops share: layers, transient dialogs, and windows that appear
// without taking the focus placed beneath the focused one).
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/DictationOrchestrator.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/ViewModels/CheckForUpdatesViewModel.hpp"
#include "Murmly/Views/MenuBar/MenuBarView.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "ViewTestSupport.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "tests/support/TestWindowManager.hpp"

// Named here for the build, which compiles a source using X11 on its own (its macros would reach
// the other sources of a unity file).
#include <X11/Xlib.h>

namespace murmly {
namespace {

// Every test of this program draws on the desktop's X server, not offscreen.
[[maybe_unused]] const bool onTheDesktop = [] {
    if (const char* display = std::getenv("DISPLAY"); display && *display) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

using testing::clientsBottomFirst;
using WindowManager = testing::TestWindowManager;

class AlertStacking : public ::testing::Test {
protected:
    AlertStacking()
        : path_(std::filesystem::temp_directory_path() / ("murmly-stacking-" + std::to_string(::getpid()) + ".json")),
          defaults_(path_),
          registry_(std::make_shared<test::SilentEngine>(), std::make_shared<test::SilentEngine>(), defaults_),
          orchestrator_(state_, presenter_, registry_,
                        DictationOrchestrator::standardServices(hotkeys::GlobalHotkeys::shared(), defaults_),
                        DictationOrchestrator::Seams{[] {}, [] { return std::vector<float>(); },
                                                     [](const std::string&, bool, std::stop_token) {}}),
          updater_(defaults_, std::make_unique<test::NoUpdateDriver>()) {}
    ~AlertStacking() override { std::filesystem::remove(path_); }

    std::filesystem::path path_;
    foundation::UserDefaults defaults_;
    AppState state_;
    ErrorPresenter presenter_;
    STTEngineRegistry registry_;
    DictationOrchestrator orchestrator_;
    CheckForUpdatesViewModel updater_;
};

// A dictation fails while the menu window is open, or while it is hidden and the alert waits for
// it to be opened again; whether the window is the tray's popup or a normal one, the alert that
// tells so appears above it, not half hidden beneath it, and over it rather than anywhere.
TEST_F(AlertStacking, TheErrorAlertOpensAboveTheMenuWindow) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "no X display: run the desktop tests inside tools/with-desktop.sh";
    WindowManager manager;
    ASSERT_TRUE(manager.started()) << "openbox did not start (tools/install-deps.sh installs it)";
    const struct {
        const char* name;
        Qt::WindowFlags flags;
    } windows[] = {{"tray", Qt::Tool | Qt::FramelessWindowHint}, {"window", Qt::Window}};
    for (const auto& w : windows) {
        for (const bool whileOpen : {true, false}) {
            const QString where = QString("%1-%2").arg(w.name, whileOpen ? "open" : "reopened");
            MenuBarView view(orchestrator_, updater_, state_, presenter_, defaults_);
            view.setWindowFlags(w.flags);
            // As the application opens its window: shown, raised and given the focus.
            const auto open = [&] {
                view.show();
                view.raise();
                view.activateWindow();
            };
            if (whileOpen) {
                open();
                ASSERT_TRUE(QTest::qWaitForWindowActive(&view)) << where.toStdString();
                presenter_.present(MurmlyError::transcriptionFailed("the model is missing"));
            } else {
                presenter_.present(MurmlyError::transcriptionFailed("the model is missing"));
                ASSERT_EQ(view.errorAlert(), nullptr);  // told elsewhere while the window is hidden
                open();
                ASSERT_TRUE(QTest::qWaitForWindowExposed(&view)) << where.toStdString();
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return view.errorAlert() != nullptr; }, 3000)) << where.toStdString();
            QMessageBox* alert = view.errorAlert();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(alert)) << where.toStdString();
            const unsigned long menuWindow = view.winId();
            const unsigned long alertWindow = alert->winId();
            const auto position = [&](unsigned long window) {
                const auto clients = clientsBottomFirst(manager.display());
                return int(std::find(clients.begin(), clients.end(), window) - clients.begin());
            };
            // The manager stacks each window as it maps and raises it: what counts is where the
            // alert stays once both are settled.
            QTest::qWait(500);
            EXPECT_TRUE(QTest::qWaitFor([&] {
                const auto clients = clientsBottomFirst(manager.display());
                return std::count(clients.begin(), clients.end(), alertWindow) == 1 &&
                       position(alertWindow) > position(menuWindow);
            }, 3000)) << where.toStdString() << ": the alert is stacked at " << position(alertWindow)
                      << ", the menu window at " << position(menuWindow);
            // Over its window, not at the corner of the screen.
            EXPECT_TRUE(QTest::qWaitFor([&] { return view.frameGeometry().contains(alert->frameGeometry().center()); }, 3000))
                << where.toStdString() << ": the alert's centre is not over the menu window";
            if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
                view.screen()->grabWindow(0).save(QDir(dir).filePath(QString("alert-over-%1.png").arg(where)));
            }
            alert->accept();
            EXPECT_FALSE(presenter_.showingError());
        }
    }
}

}  // namespace
}  // namespace murmly
