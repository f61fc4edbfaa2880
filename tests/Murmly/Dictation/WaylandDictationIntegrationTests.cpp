// A dictation on a real Wayland desktop: Debian's weston, nested in the test desktop's X display,
// with XWayland, a native Wayland window with the keyboard focus and no desktop portal. Murmly
// runs as an X11 client of XWayland, as it does under GNOME or KDE: its keys cannot reach the
// native window, so the dictation must end on the clipboard, readable by Wayland clients, with the
// user told (as expected there, not as a failure) and the history kept. The test starts weston and
// then runs itself again inside it;
// it is skipped, with the reason, where weston, XWayland or wl-clipboard are missing.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "DictationFakes.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace murmly {
namespace {

constexpr const char* insideWeston = "MURMLY_INSIDE_WESTON";

// Inside weston: one dictation while the native window has the focus.
void dictateIntoTheNativeWindow() {
    test::ScriptedRoad road;
    road.parakeet->text = "words spoken into a Wayland window";
    foundation::UserDefaults::standard().set("selectedSTTEngine", "parakeet");
    test::DesktopRecord desktop;
    auto seams = desktop.seams();
    seams.paste = nullptr;  // the real paster
    AppState state;
    ErrorPresenter errors;
    DictationOrchestrator orchestrator(state, errors, road.registry, test::desktopServices(), std::move(seams));
    orchestrator.configure(nullptr, &road.history);

    QSignalSpy told(&orchestrator, &DictationOrchestrator::leftOnClipboard);
    orchestrator.startRecording();
    ASSERT_TRUE(test::runUntil([&] { return state.recordingState() == RecordingState::recording; }));
    orchestrator.stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return state.recordingState() == RecordingState::idle && told.count() == 1; }));
    // Told, wherever the user looks (the pill, and a notification), and no failure.
    EXPECT_FALSE(errors.currentError().has_value()) << errors.currentError()->description();
    EXPECT_EQ(told.at(0).at(0).toString(), QString(TextPaster::nativeCopiedNotice));
    ASSERT_NE(test::pillOf(orchestrator), nullptr);
    EXPECT_TRUE(test::pillOf(orchestrator)->isVisible());
    EXPECT_EQ(test::pillOf(orchestrator)->noticeText(), QString(TextPaster::nativeCopiedNotice));
    // Kept: in the history, and on the clipboard of the Wayland clients (served by this process
    // through XWayland while the event loop runs).
    EXPECT_EQ(road.storedCount(), 1u);
    QProcess paste;
    paste.start("wl-paste", {"--no-newline"});
    ASSERT_TRUE(test::runUntil([&] { return paste.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    EXPECT_EQ(paste.readAllStandardOutput().toStdString(), road.parakeet->text) << paste.readAllStandardError().toStdString();
}

TEST(WaylandDictationIntegrationTest, ADictationIntoANativeWaylandWindowEndsOnItsClipboardAndTheUserIsTold) {
    if (qEnvironmentVariableIsSet(insideWeston)) {
        dictateIntoTheNativeWindow();
        return;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY")) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    for (const char* program : {"weston", "Xwayland", "wl-paste", "weston-simple-shm"}) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            GTEST_SKIP() << program << " is not installed (Debian packages weston, xwayland, wl-clipboard)";
        }
    }
    QTemporaryDir folder;
    const QString socket = "murmly-wayland-" + QString::number(::getpid());
    const QString log = folder.filePath("weston.log");
    QProcess weston;
    weston.setProcessChannelMode(QProcess::ForwardedChannels);
    weston.start("weston", {"--backend=x11-backend.so", "--use-pixman", "--xwayland", "--no-config", "--idle-time=0",
                            "--width=640", "--height=480", "--socket=" + socket, "--log=" + log});
    ASSERT_TRUE(weston.waitForStarted());
    const auto stop = [&] {
        weston.terminate();
        if (!weston.waitForFinished(5000)) weston.kill();
    };
    // XWayland's display, once weston listens for X clients.
    QString xDisplay;
    test::runUntil([&] {
        QFile file(log);
        if (file.open(QIODevice::ReadOnly)) {
            const auto match = QRegularExpression("xserver listening on display (:\\d+)").match(QString::fromUtf8(file.readAll()));
            if (match.hasMatch()) xDisplay = match.captured(1);
        }
        return !xDisplay.isEmpty() || weston.state() == QProcess::NotRunning;
    }, std::chrono::seconds(20));
    if (xDisplay.isEmpty()) {
        QFile file(log);
        file.open(QIODevice::ReadOnly);
        stop();
        GTEST_SKIP() << "weston with XWayland does not start here: " << file.readAll().right(2000).toStdString();
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("WAYLAND_DISPLAY", socket);
    environment.insert("XDG_SESSION_TYPE", "wayland");
    // The native window: a plain Wayland client, which the shell gives the keyboard focus.
    QProcess window;
    window.setProcessEnvironment(environment);
    window.start("weston-simple-shm");
    ASSERT_TRUE(window.waitForStarted());
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));

    environment.insert("DISPLAY", xDisplay);
    environment.insert(insideWeston, "1");
    QProcess inside;
    inside.setProcessEnvironment(environment);
    inside.setProcessChannelMode(QProcess::MergedChannels);
    inside.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=WaylandDictationIntegrationTest.ADictationIntoANativeWaylandWindowEndsOnItsClipboardAndTheUserIsTold"});
    const bool finished = test::runUntil([&] { return inside.state() == QProcess::NotRunning; }, std::chrono::seconds(60));
    const std::string output = inside.readAll().toStdString();
    window.kill();
    window.waitForFinished(5000);
    stop();
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(inside.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
}  // namespace murmly
