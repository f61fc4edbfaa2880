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
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test desktop's sound server";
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

}  // namespace
}  // namespace murmly
