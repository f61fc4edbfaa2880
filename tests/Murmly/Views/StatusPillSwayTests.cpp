// The status pill on the Sway desktop (tools/with-desktop.sh --desktop=sway) given a second
// output by the test: it shows on the output of the window the user works in, read back from the
// X server. Qt draws on Sway's XWayland here (TiledLayoutSwayTests.cpp chooses xcb for this
// program). Skipped outside the Sway desktop.
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/AudioBufferManager.hpp"
#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "tests/support/ShownGeometry.hpp"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace murmly {
namespace {

bool swaymsg(const QStringList& command) {
    QProcess process;
    process.start("swaymsg", command);
    return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

class StatusPillSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("SWAYSOCK") || QGuiApplication::platformName() != "xcb") {
            GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
        }
    }
    void TearDown() override {
        if (secondOutput_) swaymsg({"output", "HEADLESS-2", "disable"});
    }
    bool secondOutput_ = false;
};

// Two outputs side by side: an X11 window focused on either one gets the recording pill and the
// notice that replaces it on its own output.
TEST_F(StatusPillSway, ThePillShowsOnTheOutputOfTheFocusedWindow) {
    ASSERT_TRUE(swaymsg({"create_output"}));
    secondOutput_ = true;
    ASSERT_TRUE(swaymsg({"output", "HEADLESS-2", "resolution", "1280x800", "position", "1280", "0"}));
    ASSERT_TRUE(QTest::qWaitFor([] { return QGuiApplication::screens().size() == 2; }, 10000));
    AppState state;
    AudioCaptureService capture(std::make_unique<AudioBufferManager>(1.0));
    for (const char* output : {"HEADLESS-2", "HEADLESS-1"}) {
        SCOPED_TRACE(output);
        QScreen* expected = QGuiApplication::screenAt(QPoint(output == std::string("HEADLESS-2") ? 1280 + 640 : 640, 400));
        ASSERT_NE(expected, nullptr);
        ASSERT_TRUE(swaymsg({"focus", "output", output}));
        QProcess window;
        window.start("xterm", {"-class", "murmly-pill-output"});
        ASSERT_TRUE(QTest::qWaitFor([&] {
            const auto focused = input::FocusedWindow::query();
            return focused && focused->className == "murmly-pill-output" &&
                   expected->geometry().contains(QPoint(focused->x, focused->y));
        }, 10000)) << "the window did not open on " << output;

        // The recording pill's window reaches above the screen by its shadow's margin.
        const auto onTheOutput = [&](const StatusBarPanel& pill) {
            const auto shown = testing::shownGeometry(pill);
            return shown && shown->width() > 0 && expected->geometry().contains(shown->center());
        };
        StatusBarPanel pill;
        state.setRecordingState(RecordingState::recording);
        pill.show(state, capture, false, {});
        EXPECT_TRUE(QTest::qWaitFor([&] { return onTheOutput(pill); }, 5000)) << "the pill is elsewhere";
        // A notice shown on its own (a dictation that ended while the pill was hidden).
        StatusBarPanel notice;
        notice.showNotice("Copied \u2014 press Ctrl+V", 5);
        EXPECT_TRUE(QTest::qWaitFor([&] { return onTheOutput(notice); }, 5000)) << "the notice is elsewhere";
        state.setRecordingState(RecordingState::idle);
        window.kill();
        window.waitForFinished(3000);
    }
}

}  // namespace
}  // namespace murmly
