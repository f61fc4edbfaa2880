#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3StreamingManager.hpp"

#include "Qwen3TestFiles.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonaric {
namespace {

using Config = Qwen3AsrConfig;

/// Records what it is asked to transcribe and answers with the call number.
class RecordingRecognizer : public Qwen3AsrManager {
public:
    struct Call {
        std::size_t samples;
        float firstSample;
        std::optional<std::string> language;
        std::int64_t maxNewTokens;
    };
    std::vector<Call> calls;
    bool failNext = false;

    std::string transcribe(std::span<const float> audio, const std::optional<std::string>& language,
                           std::int64_t maxNewTokens) override {
        if (failNext) {
            failNext = false;
            throw Qwen3AsrError::generationFailed("Models not loaded");
        }
        calls.push_back({audio.size(), audio.empty() ? 0.0f : audio.front(), language, maxNewTokens});
        return "text " + std::to_string(calls.size());
    }
};

/// `seconds` of audio whose samples count up from `first`, so trimming shows in the first sample.
std::vector<float> piece(double seconds, float first = 0) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = first + static_cast<float>(i);
    return samples;
}

TEST(Qwen3StreamingManagerTest, DefaultsTranscribeEveryTwoSecondsWithTheFullTokenBudget) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    Qwen3StreamingManager manager(recognizer);
    const auto half = piece(0.5);
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(manager.addAudio(half)) << call;
    const auto first = manager.addAudio(half);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (Qwen3StreamingResult{"text 1", 2.0, false}));
    ASSERT_EQ(recognizer->calls.size(), 1u);
    EXPECT_EQ(recognizer->calls[0].samples, 32000u);
    EXPECT_EQ(recognizer->calls[0].language, std::nullopt);
    EXPECT_EQ(recognizer->calls[0].maxNewTokens, 512);
    EXPECT_EQ(manager.currentTranscript(), "text 1");

    // The counter restarts: the next update needs another 2 s.
    for (int call = 0; call < 3; ++call) EXPECT_FALSE(manager.addAudio(half));
    EXPECT_TRUE(manager.addAudio(half));
    EXPECT_EQ(recognizer->calls.back().samples, 64000u);
}

TEST(Qwen3StreamingManagerTest, MinimumAndChunkThresholdsBothHold) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    Qwen3StreamingConfig config;
    config.minAudioSeconds = 3.0;
    config.chunkSeconds = 1.0;
    config.language = Config::Language::german;
    Qwen3StreamingManager manager(recognizer, config);
    std::vector<bool> updates;
    for (int second = 1; second <= 5; ++second) updates.push_back(manager.addAudio(piece(1.0)).has_value());
    EXPECT_EQ(updates, (std::vector<bool>{false, false, true, true, true}));
    EXPECT_EQ(recognizer->calls.front().language, "German");
}

TEST(Qwen3StreamingManagerTest, UpdatesKeepTheNewestThirtySecondsButFinishDoesNotTrim) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    Qwen3StreamingManager manager(recognizer);
    float next = 0;
    for (int k = 0; k < 20; ++k) {
        manager.addAudio(piece(2.0, next));
        next += 32000;
    }
    // 40 s arrived: the update transcribed exactly the newest 30 s.
    EXPECT_EQ(recognizer->calls.back().samples, 480000u);
    EXPECT_EQ(recognizer->calls.back().firstSample, 160000.0f);
    EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 30.0);

    EXPECT_FALSE(manager.addAudio(piece(1.5)));
    const auto final = manager.finish();
    EXPECT_EQ(recognizer->calls.back().samples, 504000u);  // 31.5 s, untrimmed
    EXPECT_EQ(final, (Qwen3StreamingResult{"text 21", 31.5, true}));
    EXPECT_EQ(manager.currentTranscript(), "");
    EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 0.0);
}

TEST(Qwen3StreamingManagerTest, LimitsBeyondAnyBufferKeepEverything) {
    // The largest double means "no limit": it must not wrap into a limit of no samples.
    for (const double limit : {std::numeric_limits<double>::max(), 1e300, 2e15}) {
        auto recognizer = std::make_shared<RecordingRecognizer>();
        Qwen3StreamingConfig config;
        config.maxAudioSeconds = limit;
        Qwen3StreamingManager manager(recognizer, config);
        ASSERT_TRUE(manager.addAudio(piece(2.0, 5.0f)));
        EXPECT_EQ(recognizer->calls.back().samples, 32000u) << limit;
        EXPECT_EQ(recognizer->calls.back().firstSample, 5.0f) << limit;
        EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 2.0) << limit;
    }
}

TEST(Qwen3StreamingManagerTest, FinishingRules) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    Qwen3StreamingManager manager(recognizer);
    // Right after an update: the last transcript, no new transcription.
    ASSERT_TRUE(manager.addAudio(piece(2.0)));
    EXPECT_EQ(manager.finish(), (Qwen3StreamingResult{"text 1", 2.0, true}));
    EXPECT_EQ(recognizer->calls.size(), 1u);
    // Below the minimum: the empty text, nothing transcribed.
    manager.addAudio(piece(0.5));
    EXPECT_EQ(manager.finish(), (Qwen3StreamingResult{"", 0.5, true}));
    EXPECT_EQ(recognizer->calls.size(), 1u);
    // Enough audio that never reached the chunk threshold: transcribed once by finish.
    manager.addAudio(piece(1.2));
    EXPECT_EQ(manager.finish(), (Qwen3StreamingResult{"text 2", 1.2, true}));
    EXPECT_EQ(recognizer->calls.back().samples, 19200u);
}

TEST(Qwen3StreamingManagerTest, AFailedUpdateIsRetriedByTheNextCallAndResetKeepsTheConfiguration) {
    auto recognizer = std::make_shared<RecordingRecognizer>();
    Qwen3StreamingManager manager(recognizer);
    recognizer->failNext = true;
    EXPECT_THROW(manager.addAudio(piece(2.0)), Qwen3AsrError);
    const auto retried = manager.addAudio({});
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->transcript, "text 1");

    Qwen3StreamingConfig config;
    config.chunkSeconds = 0.5;
    manager.configure(config);
    manager.reset();
    EXPECT_EQ(manager.currentTranscript(), "");
    EXPECT_TRUE(manager.addAudio(piece(1.0)));  // 0.5 s chunks still apply after the reset
}

TEST(Qwen3StreamingManagerTest, ErrorsOfTheRealRecogniserPropagate) {
    Qwen3StreamingManager manager(std::make_shared<Qwen3AsrManager>());
    try {
        manager.addAudio(piece(2.0));
        FAIL() << "no error";
    } catch (const Qwen3AsrError& error) {
        EXPECT_EQ(error.description(), "Generation failed: Models not loaded");
    }
    EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 2.0);
}

}  // namespace
}  // namespace sonaric
