#include "Murmly/Pipeline/AudioCaptureService.hpp"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using murmly::AudioBufferManager;
using murmly::AudioCaptureService;

TEST(AudioCaptureServiceTest, LevelMapsMinusSixtyToZeroDecibelsOntoZeroToOne) {
    struct Case {
        std::vector<float> samples;
        float level;
    };
    const Case cases[] = {
        {{}, 0.0f},
        {std::vector<float>(512, 0.0f), 0.0f},
        {std::vector<float>(512, 1.0f), 1.0f},
        {std::vector<float>(512, -1.0f), 1.0f},
        {std::vector<float>(512, 0.1f), 2.0f / 3.0f},     // -20 dBFS
        {std::vector<float>(512, 0.001f), 0.0f},          // -60 dBFS
        {std::vector<float>(512, 0.0001f), 0.0f},         // below -60 dBFS
        {std::vector<float>(512, 4.0f), 1.0f},            // over full scale stays 1
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(AudioCaptureService::level(c.samples), c.level, 1e-4) << (c.samples.empty() ? 0 : c.samples[0]);
    }
}

TEST(AudioCaptureServiceTest, ConversionIsNeededUnlessTheDeviceIs16kHzMono) {
    struct Case {
        double rate;
        std::uint32_t channels;
        bool needed;
    };
    for (const Case c : {Case{16000, 1, false}, Case{16000, 2, true}, Case{48000, 1, true}, Case{44100, 2, true}}) {
        EXPECT_EQ(AudioCaptureService::needsConversion(*audio::AudioFormat::makeStandard(c.rate, c.channels)), c.needed)
            << c.rate << " Hz, " << c.channels << " channels";
    }
    EXPECT_EQ(AudioCaptureService::outputCapacity(48000, 4096), 1365u);
    EXPECT_EQ(AudioCaptureService::outputCapacity(44100, 4096), 1486u);
    EXPECT_EQ(AudioCaptureService::outputCapacity(16000, 4096), 4096u);
    EXPECT_EQ(AudioCaptureService::outputCapacity(48000, 2), 0u);
    EXPECT_THROW(AudioCaptureService::outputCapacity(0, 4096), std::out_of_range);
    EXPECT_THROW(AudioCaptureService::outputCapacity(1e-9, 4096), std::out_of_range);
}

TEST(AudioCaptureServiceTest, TheBufferHoldsAtMostItsMaximumAndKeepsItsCapacity) {
    AudioBufferManager buffer(300);
    EXPECT_EQ(buffer.maxSamples(), 4'800'000);
    EXPECT_EQ(buffer.capacity(), 480'000u);
    EXPECT_EQ(buffer.append(std::vector<float>(4'799'999, 0.5f)), 4'799'999u);
    EXPECT_EQ(buffer.append({0.25f, 0.75f}), 1u);  // one fits, one is dropped
    EXPECT_TRUE(buffer.isFull());
    EXPECT_EQ(buffer.append({1.0f}), 0u);
    const auto recording = buffer.getAndClear();
    ASSERT_EQ(recording.size(), 4'800'000u);
    EXPECT_EQ(recording.back(), 0.25f);
    EXPECT_EQ(buffer.count(), 0u);
    EXPECT_GE(buffer.capacity(), 4'800'000u);

    EXPECT_EQ(AudioBufferManager(0.5).maxSamples(), 8000);
    EXPECT_EQ(AudioBufferManager(1.0 / 3.0).maxSamples(), 5333);
    for (const double bad : {-1.0, std::nan(""), static_cast<double>(INFINITY), 1e300}) {
        EXPECT_THROW(AudioBufferManager{bad}, std::invalid_argument) << bad;
    }
}

TEST(AudioCaptureServiceTest, A16kHzMonoBlockIsStoredAsDeliveredAndStaleNoticesAreDropped) {
    AudioCaptureService service(std::make_unique<AudioBufferManager>(0.5));  // 8000 samples
    EXPECT_TRUE(service.stopCapture().empty());  // stopping without a capture is harmless
    EXPECT_FALSE(service.isCapturing());

    auto block = *audio::AudioPCMBuffer::make(AudioCaptureService::targetFormat(), 4096);
    block.setFrameLength(4096);
    for (audio::AudioFrameCount i = 0; i < 4096; ++i) block.floatChannelData()[0][i] = static_cast<float>(i) / 4096.0f;
    QSignalSpy limit(&service, &AudioCaptureService::recordingLimitReached);
    for (int i = 0; i < 3; ++i) service.processBuffer(block);
    QCoreApplication::processEvents();
    // Not capturing: the queued level and limit notices of a finished recording are dropped.
    EXPECT_EQ(service.audioLevel(), 0.0f);
    EXPECT_EQ(limit.count(), 0);

    const auto recording = service.stopCapture();
    ASSERT_EQ(recording.size(), 8000u);
    EXPECT_EQ(recording[4096 + 100], 100.0f / 4096.0f);
}

}  // namespace
