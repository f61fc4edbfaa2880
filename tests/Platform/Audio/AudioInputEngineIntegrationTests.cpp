#include "Platform/Audio/AudioInputEngine.hpp"
#include "Platform/Audio/AudioInputError.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using audio::AudioFrameCount;
using audio::AudioInputEngine;
using audio::AudioInputError;

TEST(AudioInputEngineIntegrationTest, DeliversFixedBlocksInTheDeviceFormatAndTheRestAtStop) {
    AudioInputEngine engine;
    const auto format = engine.inputFormat();
    ASSERT_TRUE(format) << "run under tools/with-desktop.sh";
    // The test desktop's microphone is the monitor of a 48 kHz stereo null sink.
    EXPECT_EQ(format->sampleRate(), 48000);
    EXPECT_EQ(format->channelCount(), 2u);
    EXPECT_FALSE(format->isInterleaved());

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<AudioFrameCount> blocks;
    engine.installTap(4096, *format, [&](const audio::AudioPCMBuffer& buffer) {
        EXPECT_TRUE(buffer.format() == *format);
        std::lock_guard lock(mutex);
        blocks.push_back(buffer.frameLength());
        arrived.notify_all();
    });
    engine.start();
    EXPECT_TRUE(engine.isRunning());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return blocks.size() >= 3; }));
    }
    engine.stop();
    EXPECT_FALSE(engine.isRunning());
    std::lock_guard lock(mutex);
    const std::size_t count = blocks.size();
    for (std::size_t i = 0; i + 1 < count; ++i) EXPECT_EQ(blocks[i], 4096u) << i;
    // Whatever arrived after the last full block was handed over at the stop, not dropped.
    EXPECT_LE(blocks.back(), 4096u);
    EXPECT_GT(blocks.back(), 0u);
    engine.stop();  // stopping twice is harmless
    EXPECT_EQ(blocks.size(), count);
}

TEST(AudioInputEngineIntegrationTest, WithoutAServerThereIsNoFormatAndNoStart) {
    const char* old = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/murmly-no-server", 1);
    {
        AudioInputEngine engine;
        EXPECT_FALSE(engine.inputFormat());
        EXPECT_FALSE(AudioInputEngine::isInputAvailable());
        engine.installTap(4096, *audio::AudioFormat::makeStandard(48000, 2), [](const audio::AudioPCMBuffer&) {});
        try {
            engine.start();
            FAIL() << "a recording started without a sound server";
        } catch (const AudioInputError& error) {
            EXPECT_EQ(error.code(), AudioInputError::Code::serverUnavailable);
        }
    }
    if (saved) ::setenv("PULSE_SERVER", saved->c_str(), 1);
    else ::unsetenv("PULSE_SERVER");
}

}  // namespace
