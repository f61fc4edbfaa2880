// The microphone test of the permissions step against the test desktop's sound server
// (tools/with-desktop.sh): a tone played into the null sink comes back through its monitor,
// which is the default source. The step is shown on the desktop's X server
// (OnboardingWindowIntegrationTests.cpp chooses it for every test of this program).
#include "tests/support/ManualViewClock.hpp"
#include "Murmly/Pipeline/MicTestBackend.hpp"
#include "Murmly/Views/Onboarding/MicTestStepView.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "tests/support/PrivateSoundServer.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murmly {
namespace {

using namespace std::chrono_literals;

// Runs the event loop until the layouts have settled: `widgets` keep their places over several of
// its passes (a layout's change goes up and down the tree through posted events).
void waitUntilLaidOut(std::initializer_list<const QWidget*> widgets) {
    std::vector<QRect> last;
    int still = 0;
    QTest::qWaitFor([&] {
        std::vector<QRect> now;
        for (const QWidget* widget : widgets) now.push_back(widget->geometry());
        still = now == last ? still + 1 : 0;
        last = std::move(now);
        return still >= 5;
    }, 5000);
}

TEST(MicTestOnPulseAudio, ToneMovesTheMeterAndPassesTheTestTwiceWithoutMovingTheColumn) {
    // Not skipped: a desktop test run without its sound server is a broken run, and says so.
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "no sound server: run the desktop tests inside tools/with-desktop.sh";
    // 20 s of a loud 440 Hz tone, 48 kHz mono 16-bit.
    const auto tone = std::filesystem::temp_directory_path() / ("murmly-tone-" + std::to_string(::getpid()) + ".raw");
    {
        std::ofstream out(tone, std::ios::binary);
        for (int i = 0; i < 48000 * 20; ++i) {
            const auto sample = std::int16_t(std::lround(16000 * std::sin(2 * M_PI * 440 * i / 48000.0)));
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    ManualViewClock clock;
    MicTestStepView step(MicTestBackend::system(), clock);
    step.resize(700, 520);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));
    // The checks answer off the GUI thread; the rows take their final heights once both have.
    QTest::qWaitFor([&] { return step.microphoneGranted() && step.accessibilityGranted(); }, 5000);
    EXPECT_TRUE(step.microphoneGranted());
    auto* button = step.findChild<QPushButton*>("testButton");
    auto* title = step.findChild<QLabel*>("testTitle");
    waitUntilLaidOut({button, title});  // the rows' new heights are laid out through posted events
    const QRect buttonBefore = button->geometry();
    const QRect titleBefore = title->geometry();

    QProcess player;
    player.start("pacat", {"--raw", "--format=s16le", "--rate=48000", "--channels=1", QString::fromStdString(tone.string())});
    ASSERT_TRUE(player.waitForStarted());
    auto* passed = step.findChild<QLabel*>("passedLabel");
    // The answer of the microphone request and the captured blocks arrive as queued events.
    const auto runTest = [&] {
        button->click();
        bool sawLevel = false;
        for (int i = 0; i < 80 && !step.micTestPassed(); ++i) {
            QTest::qWait(100);
            if (step.isTesting() && step.currentBarHeight(3) > 8) sawLevel = true;
            clock.advance(100ms);
        }
        EXPECT_TRUE(sawLevel || step.micTestPassed());
    };
    runTest();
    ASSERT_TRUE(step.micTestPassed());
    EXPECT_FALSE(passed->isHidden());
    EXPECT_TRUE(passed->text().contains("Microphone works!"));
    EXPECT_FALSE(step.isTesting());
    // The result takes the meter's place: nothing above or below it moves, and the button stays
    // (given the time to move, which it must not).
    QTest::qWait(300);
    EXPECT_EQ(title->geometry(), titleBefore);
    EXPECT_EQ(button->geometry(), buttonBefore);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), "Test Again");

    // A second test runs and decides afresh.
    button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.isTesting(); }, 3000));
    EXPECT_FALSE(step.micTestPassed());
    EXPECT_TRUE(passed->isHidden());
    EXPECT_EQ(button->text(), "Stop");
    EXPECT_EQ(button->geometry(), buttonBefore);
    button->click();  // stopped by hand
    EXPECT_FALSE(step.isTesting());
    runTest();
    EXPECT_TRUE(step.micTestPassed());
    EXPECT_EQ(button->geometry(), buttonBefore);
    player.kill();
    player.waitForFinished();
    std::filesystem::remove(tone);
}

// A test started while the room is silent listens at once, and its meter says so as the button
// says "Stop": the bars, still at rest, are drawn at full strength on the screen, not faded as
// while idle.
TEST(MicTestOnPulseAudio, ATestStartedInSilenceDrawsItsMeterAsListening) {
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "no sound server: run the desktop tests inside tools/with-desktop.sh";
    ManualViewClock clock;  // never advanced: no level is read, as in silence nothing changes
    MicTestStepView step(MicTestBackend::system(), clock);
    step.resize(700, 520);
    step.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&step));
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.microphoneGranted(); }, 5000));
    auto* meter = step.findChild<QWidget*>("levelMeter");
    auto* button = step.findChild<QPushButton*>("testButton");
    // The middle bar's centre as the screen shows it, once it is drawn as `expected` says (or the
    // colour it has after a generous while).
    const auto middleBar = [&](const std::function<bool(const QColor&)>& expected) {
        QColor shown;
        QTest::qWaitFor([&] {
            const QImage image = step.screen()->grabWindow(step.winId()).toImage();
            shown = QColor::fromRgb(image.pixel(meter->mapTo(&step, meter->rect().center())));
            return expected(shown);
        }, 5000);
        return shown;
    };
    const QColor idle = middleBar([](const QColor& bar) { return Color::contrastRatio(bar, Color::warmAccent()) > 1.5; });
    button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return step.isTesting(); }, 5000));
    EXPECT_EQ(button->text(), "Stop");
    const QColor listening = middleBar([](const QColor& bar) { return Color::contrastRatio(bar, Color::warmAccent()) < 1.1; });
    EXPECT_LT(Color::contrastRatio(listening, Color::warmAccent()), 1.1)
        << "the bars are drawn " << listening.name().toStdString() << " (idle " << idle.name().toStdString() << ")";
    EXPECT_GT(Color::contrastRatio(idle, Color::warmAccent()), 1.5) << "at rest the bars are faded";
    step.stopTest();
}

// Without a sound server the step says what is missing instead of a test that silently never starts.
TEST(MicTestOnPulseAudio, AMissingSoundServerIsReportedAndTheTestDoesNotStart) {
    const char* before = std::getenv("PULSE_SERVER");
    const std::string saved = before ? before : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/murmly-no-sound-server", 1);
    {
        ManualViewClock clock;
        MicTestStepView step(MicTestBackend::system(), clock);
        auto* note = step.findChild<QLabel*>("microphoneNote");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !note->isHidden(); }, 10000));
        EXPECT_FALSE(step.microphoneGranted());
        EXPECT_TRUE(note->text().startsWith("No microphone found: check that the sound server"));
        step.toggleTest();
        QTest::qWait(300);  // the microphone request answers through the event loop: no test starts
        EXPECT_FALSE(step.isTesting());
        EXPECT_FALSE(note->isHidden());
    }
    if (before) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

// The test recording starts off the GUI thread: a sound server that hangs after answering the
// microphone question (stopped: it accepts the connection and never answers) holds the start for
// its time limit while the event loop keeps running, and the test then does not start.
TEST(MicTestOnPulseAudio, AHungSoundServerDoesNotFreezeTheTestRecording) {
    testing::PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready());
    const std::string desktopServer = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    ::setenv("PULSE_SERVER", sound.address().c_str(), 1);
    auto backend = MicTestBackend::system();
    std::optional<bool> granted;
    backend->requestMicrophone([&](bool answer) { granted = answer; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return granted.has_value(); }, 30000));
    EXPECT_EQ(granted, true);

    // The start waits for the stopped server off the GUI thread: an event posted as it begins runs
    // while it still waits, and lets the server go on, so that the recording starts; a GUI thread
    // that waited itself would run it only once the start's time limit (5 s) had failed it.
    sound.pause(true);
    std::optional<bool> started;
    backend->startCapture([&](bool answer) { started = answer; });
    QTimer::singleShot(0, [&] { sound.pause(false); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.has_value(); }, 30000));
    EXPECT_TRUE(*started) << "the start held up the event loop until its time limit";
    backend->stopCapture();

    // Left stopped, the server is given up at that limit.
    sound.pause(true);
    started.reset();
    backend->startCapture([&](bool answer) { started = answer; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return started.has_value(); }, 30000));
    sound.pause(false);
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(*started);
    backend.reset();
    if (desktopServer.empty()) ::unsetenv("PULSE_SERVER");
    else ::setenv("PULSE_SERVER", desktopServer.c_str(), 1);
}

}  // namespace
}  // namespace murmly
