#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/AudioCaptureService.hpp"
#include "Murmly/Core/MurmlyError.hpp"

#include <QProcess>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <unistd.h>

namespace {

using desktoptest::waitUntil;
using murmly::AudioBufferManager;
using murmly::AudioCaptureService;
using murmly::MurmlyError;

// Power of one frequency in the samples (Goertzel).
double power(const std::vector<float>& samples, std::size_t begin, std::size_t end, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / 16000);
    double previous = 0, beforePrevious = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

// Seconds of the recording in 20 ms windows louder than -20 dBFS.
double loudSeconds(const std::vector<float>& samples) {
    std::size_t loud = 0;
    for (std::size_t start = 0; start + 320 <= samples.size(); start += 320) {
        double sum = 0;
        for (std::size_t i = start; i < start + 320; ++i) sum += samples[i] * samples[i];
        if (std::sqrt(sum / 320) > 0.1) ++loud;
    }
    return static_cast<double>(loud) * 0.02;
}

// Plays a 48 kHz stereo tone into the test desktop's null sink, whose monitor is the microphone.
bool playTone(double seconds, double frequency) {
    const std::string file = std::filesystem::temp_directory_path() / ("murmly-tone-" + std::to_string(::getpid()) + ".wav");
    QProcess sox;
    sox.start("sox", {"-n", "-r", "48000", "-c", "2", "-b", "16", QString::fromStdString(file), "synth",
                      QString::number(seconds), "sine", QString::number(frequency), "vol", "0.5"});
    if (!sox.waitForFinished(30000) || sox.exitCode() != 0) return false;
    QProcess player;
    player.start("paplay", {QString::fromStdString(file)});
    const bool played = waitUntil([&] { return player.state() == QProcess::NotRunning; }, std::chrono::seconds(30)) &&
                        player.exitCode() == 0;
    std::filesystem::remove(file);
    return played;
}

TEST(AudioCaptureIntegrationTest, RecordsTheDefaultSourceAs16kHzMonoWithAMovingLevel) {
    AudioCaptureService service(std::make_unique<AudioBufferManager>(300));
    float loudest = 0;
    QObject::connect(&service, &AudioCaptureService::audioLevelChanged, [&] { loudest = std::max(loudest, service.audioLevel()); });
    QSignalSpy capturing(&service, &AudioCaptureService::isCapturingChanged);

    service.startCapture();
    ASSERT_TRUE(service.isCapturing());
    ASSERT_TRUE(playTone(1.0, 440));
    service.startCapture();  // already recording: nothing changes, nothing is lost
    EXPECT_EQ(capturing.count(), 1);
    const auto recording = service.stopCapture();

    EXPECT_FALSE(service.isCapturing());
    EXPECT_EQ(service.audioLevel(), 0.0f);
    EXPECT_GT(loudest, 0.5f);  // a -6 dBFS tone reads about 0.85
    ASSERT_GE(recording.size(), 16000u);
    EXPECT_TRUE(std::all_of(recording.begin(), recording.end(), [](float s) { return s >= -1.0f && s <= 1.0f; }));
    // The whole tone is in the recording, including its end, which arrived just before the stop.
    EXPECT_GE(loudSeconds(recording), 0.9);
    // And it is 440 Hz at 16 kHz: the tone's power dwarfs that of other frequencies.
    const auto loudest440 = power(recording, 0, recording.size(), 440);
    for (const double other : {220.0, 330.0, 550.0, 880.0, 1320.0}) {
        EXPECT_GT(loudest440, 100 * power(recording, 0, recording.size(), other)) << other;
    }

    // Level updates still queued from the recording do not come back after the stop.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(service.audioLevel(), 0.0f);

    // A second recording starts empty.
    service.startCapture();
    const auto second = service.stopCapture();
    EXPECT_LT(loudSeconds(second), 0.1);
}

TEST(AudioCaptureIntegrationTest, WithoutASoundServerTheStartFailsAndNothingIsKept) {
    desktoptest::ScopedEnvironment environment;
    environment.set("PULSE_SERVER", "unix:/nonexistent/murmly-no-server");
    AudioCaptureService service(std::make_unique<AudioBufferManager>(300));
    try {
        service.startCapture();
        FAIL() << "a capture started without a sound server";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.description(), "Audio engine error: No audio input device available");
    }
    EXPECT_FALSE(service.isCapturing());
    EXPECT_TRUE(service.stopCapture().empty());
}

}  // namespace
