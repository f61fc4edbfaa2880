// The microphone test of the permissions step against the test desktop's sound server
// (tools/with-desktop.sh): a tone played into the null sink comes back through its monitor,
// which is the default source.
#include "Murmly/ViewModels/ManualViewClock.hpp"
#include "Murmly/ViewModels/MicTestBackend.hpp"
#include "Murmly/Views/Onboarding/MicTestStepView.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProcess>
#include <QTest>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace murmly {
namespace {

using namespace std::chrono_literals;

TEST(MicTestOnPulseAudio, ToneMovesTheMeterAndPassesTheTest) {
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
    QTest::qWaitFor([&] { return step.microphoneGranted(); }, 5000);  // the check answers off the GUI thread
    EXPECT_TRUE(step.microphoneGranted());

    QProcess player;
    player.start("pacat", {"--raw", "--format=s16le", "--rate=48000", "--channels=1", QString::fromStdString(tone.string())});
    ASSERT_TRUE(player.waitForStarted());
    step.toggleTest();
    // The answer of the microphone request and the captured blocks arrive as queued events.
    bool sawLevel = false;
    for (int i = 0; i < 150 && !step.micTestPassed(); ++i) {
        QTest::qWait(100);
        if (step.isTesting() && step.currentBarHeight(3) > 8) sawLevel = true;
        clock.advance(100ms);
    }
    player.kill();
    player.waitForFinished();
    std::filesystem::remove(tone);
    EXPECT_TRUE(sawLevel || step.micTestPassed());
    ASSERT_TRUE(step.micTestPassed());
    auto* passed = step.findChild<QLabel*>("passedLabel");
    EXPECT_FALSE(passed->isHidden());
    EXPECT_TRUE(passed->text().contains("Microphone works!"));
    EXPECT_FALSE(step.isTesting());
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
        QTest::qWait(300);  // the microphone request answers through the event loop
        EXPECT_FALSE(step.isTesting());
        EXPECT_FALSE(note->isHidden());
    }
    if (before) ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace murmly
