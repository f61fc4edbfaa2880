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

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmly {
namespace {

// Every test of this program draws on the desktop's X server, not offscreen.
[[maybe_unused]] const bool onTheDesktop = [] {
    if (const char* display = std::getenv("DISPLAY"); display && *display) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}();

// The X windows of the managed clients, bottom first, as the window manager publishes them.
std::vector<unsigned long> clientsBottomFirst(Display* display) {
    const Atom property = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> clients;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        clients.assign(windows, windows + count);
        XFree(data);
    }
    return clients;
}

bool windowManagerRuns(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success && data && count == 1;
    if (data) XFree(data);
    return found;
}

// Openbox on the test display for one test, stopped with it.
class WindowManager {
public:
    WindowManager() {
        display_ = XOpenDisplay(nullptr);
        process_.setProgram("openbox");
        process_.setArguments({"--sm-disable"});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~WindowManager() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
        if (display_) XCloseDisplay(display_);
    }
    // Running and managing windows: it announces itself before it takes over new windows, and
    // a window mapped meanwhile stays unmanaged. A probe window is mapped again until the manager
    // lists it.
    bool started() {
        if (!display_ || !process_.waitForStarted(10000) ||
            !QTest::qWaitFor([this] { return windowManagerRuns(display_); }, 10000)) {
            return false;
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            QWidget probe;
            probe.resize(50, 50);
            probe.show();
            const unsigned long window = probe.winId();
            if (QTest::qWaitFor([&] {
                    const auto clients = clientsBottomFirst(display_);
                    return std::find(clients.begin(), clients.end(), window) != clients.end();
                }, 1000)) {
                return true;
            }
        }
        return false;
    }
    Display* display() const { return display_; }

private:
    Display* display_ = nullptr;
    QProcess process_;
};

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
