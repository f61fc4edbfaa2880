// The sliding-window recogniser's window logic over a scripted window recogniser. The test
// audio holds each sample's own stream position, so a window's first sample tells where it
// starts.

#include "StreamingTestSupport.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <atomic>
#include <future>

using namespace sonaric;
using namespace sonaric::testing;

namespace {

/// Positions from..to as samples (exact in float up to 2^24).
std::vector<float> positions(std::int64_t from, std::int64_t to) {
    std::vector<float> samples(static_cast<std::size_t>(to - from));
    for (std::int64_t i = from; i < to; ++i) samples[static_cast<std::size_t>(i - from)] = static_cast<float>(i) / 1e7f;
    return samples;
}

std::int64_t positionOf(float sample) { return static_cast<std::int64_t>(std::llround(static_cast<double>(sample) * 1e7)); }

/// Feeds `seconds` of position audio in pieces of `piece` samples.
void feed(StreamingAsrManager& manager, std::int64_t fromSample, double seconds, std::int64_t piece = 16000) {
    const std::int64_t end = fromSample + static_cast<std::int64_t>(seconds * 16000);
    for (std::int64_t at = fromSample; at < end; at += piece) {
        manager.streamAudio(floatBuffer(positions(at, std::min(end, at + piece))));
    }
}

/// Every window answers token `id` at frame 0 with the given confidence.
ScriptedChunkRecognizer::Script answering(int id, float confidence = 0.95f) {
    return [id, confidence](int, const std::vector<float>&) { return AsrManager::StreamingChunkResult{{id}, {0}, {confidence}, 0}; };
}

std::vector<StreamingTranscriptionUpdate> drain(StreamingAsrManager& manager, AsyncStream<StreamingTranscriptionUpdate>& updates) {
    manager.cancel();   // ends the update stream
    std::vector<StreamingTranscriptionUpdate> all;
    for (auto& update : updates) all.push_back(update);
    return all;
}

}  // namespace

TEST(SlidingWindow, WindowGeometryOfThePresets) {
    struct Case {
        const char* name;
        StreamingAsrConfig config;
        double seconds;
        // (first position, samples, last chunk) of every window
        std::vector<std::tuple<std::int64_t, std::size_t, bool>> windows;
    };
    const Case cases[] = {
        {"default, 30 s", StreamingAsrConfig::makeDefault(), 30.0, {{0, 272000, false}, {80000, 400000, true}}},
        {"default, 5 s", StreamingAsrConfig::makeDefault(), 5.0, {{0, 80000, true}}},
        {"streaming, 40 s",
         StreamingAsrConfig::streaming(),
         40.0,
         {{0, 208000, false}, {144000, 240000, false}, {320000, 240000, false}, {496000, 144000, true}}},
    };
    for (const auto& c : cases) {
        auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
        StreamingAsrManager manager(c.config);
        manager.start(recognizer, AudioSource::microphone);
        feed(manager, 0, c.seconds);
        manager.finish();
        const auto calls = recognizer->calls();
        ASSERT_EQ(calls.size(), c.windows.size()) << c.name;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto& [first, samples, last] = c.windows[i];
            EXPECT_EQ(positionOf(calls[i].firstSample), first) << c.name << " window " << i;
            EXPECT_EQ(calls[i].samples, samples) << c.name << " window " << i;
            EXPECT_EQ(calls[i].isLastChunk, last) << c.name << " window " << i;
        }
    }
}

TEST(SlidingWindow, FullWindowsWaitForTheirRightContext) {
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    StreamingAsrManager manager(StreamingAsrConfig::makeDefault());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 16.9);
    ASSERT_FALSE(updates.id() == nullptr);
    // 17 s complete the first window; until then nothing is transcribed.
    feed(manager, 270400, 0.1);
    const auto first = updates.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(recognizer->calls().size(), 1u);
    EXPECT_EQ(recognizer->calls()[0].samples, 272000u);
}

TEST(SlidingWindow, ConfirmationAndTranscriptRule) {
    // streaming preset: windows end at 13 s, 24 s, 35 s; the final flush at 40 s.
    struct Case {
        const char* name;
        std::vector<float> confidences;    // per window
        std::vector<bool> confirmed;
        std::string confirmedText;
        std::string volatileText;
    };
    const Case cases[] = {
        {"all confident", {0.9f, 0.9f, 0.9f, 0.9f}, {true, true, true, true}, "one two one", "two"},
        {"an unconfirmed window replaces the volatile text", {0.9f, 0.5f, 0.5f, 0.9f}, {true, false, false, true}, "one", "two"},
        {"exactly the threshold confirms", {0.8f, 0.8f, 0.8f, 0.8f}, {true, true, true, true}, "one two one", "two"},
    };
    for (const auto& c : cases) {
        const auto confidences = c.confidences;
        auto recognizer = std::make_shared<ScriptedChunkRecognizer>([confidences](int n, const std::vector<float>&) {
            return AsrManager::StreamingChunkResult{{n % 2 == 0 ? 100 : 101}, {0}, {confidences[n]}, 0};
        });
        StreamingAsrManager manager(StreamingAsrConfig::streaming());
        auto updates = manager.transcriptionUpdates();
        manager.start(recognizer, AudioSource::microphone);
        feed(manager, 0, 40.0);
        EXPECT_EQ(manager.finish(), "one two one two") << c.name;   // every token of the stream
        EXPECT_EQ(manager.confirmedTranscript(), c.confirmedText) << c.name;
        EXPECT_EQ(manager.volatileTranscript(), c.volatileText) << c.name;
        const auto all = drain(manager, updates);
        ASSERT_EQ(all.size(), 4u) << c.name;
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].isConfirmed, c.confirmed[i]) << c.name << " " << i;
            EXPECT_FLOAT_EQ(all[i].confidence, c.confidences[i]) << c.name << " " << i;
            EXPECT_EQ(all[i].tokenIds, std::vector<int>{i % 2 == 0 ? 100 : 101});
        }
    }
}

TEST(SlidingWindow, InsufficientContextAndEmptyWindows) {
    // 5 s: one window at the flush, confident but below the 10 s of context.
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1, 0.99f));
    StreamingAsrManager manager(StreamingAsrConfig::makeDefault());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 5.0);
    EXPECT_EQ(manager.finish(), "Hel");
    auto all = drain(manager, updates);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].isConfirmed);
    EXPECT_EQ(manager.volatileTranscript(), "Hel");

    // A window without new tokens: empty text, confidence 0.1, the volatile text emptied.
    auto silent = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) {
        return n == 0 ? AsrManager::StreamingChunkResult{{3}, {0}, {0.9f}, 0} : AsrManager::StreamingChunkResult{};
    });
    StreamingAsrManager second(StreamingAsrConfig::streaming());
    auto secondUpdates = second.transcriptionUpdates();
    second.start(silent, AudioSource::system);
    feed(second, 0, 30.0);
    EXPECT_EQ(second.finish(), "world");
    all = drain(second, secondUpdates);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].text, "");
    EXPECT_FLOAT_EQ(all[1].confidence, 0.1f);
    EXPECT_FALSE(all[1].isConfirmed);
    EXPECT_EQ(second.volatileTranscript(), "");
    // The confirmed first window stayed volatile; the empty window after it replaced it.
    EXPECT_EQ(second.confirmedTranscript(), "");
}

TEST(SlidingWindow, TokenTimesCountFromTheStreamStart) {
    // default preset, 30 s: the flushed window starts at sample 80000 = frame 62.5 -> offset 62.
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) {
        return AsrManager::StreamingChunkResult{{n == 0 ? 1 : 2}, {n == 0 ? 3 : 0}, {0.9f}, 0};
    });
    StreamingAsrManager manager(StreamingAsrConfig::makeDefault());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 30.0);
    manager.finish();
    const auto all = drain(manager, updates);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].tokenTimings.size(), 1u);
    EXPECT_NEAR(all[0].tokenTimings[0].startTime, 0.24, 1e-9);
    ASSERT_EQ(all[1].tokenTimings.size(), 1u);
    EXPECT_NEAR(all[1].tokenTimings[0].startTime, 4.96, 1e-9);
    EXPECT_EQ(all[1].tokens(), std::vector<std::string>{"lo"});
    // The second window was given the first one's tokens as previous tokens.
    EXPECT_EQ(recognizer->calls()[1].previousTokens, std::vector<int>{1});
}

TEST(SlidingWindow, AFailedWindowIsSkippedAndTheDecoderReset) {
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) {
        if (n == 1) throw std::runtime_error("window failed");
        return AsrManager::StreamingChunkResult{{n == 0 ? 100 : 101}, {0}, {0.9f}, 0};
    });
    int reloads = 0;
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone, [&] {
        ++reloads;
        return recognizer;
    });
    const int resetsAtStart = recognizer->resets();
    feed(manager, 0, 40.0);
    EXPECT_EQ(manager.finish(), "one two two");
    EXPECT_EQ(recognizer->resets(), resetsAtStart + 1);
    EXPECT_EQ(reloads, 0);
    EXPECT_EQ(drain(manager, updates).size(), 3u);   // no update for the failed window

    // When the decoder state cannot be reset either, the recogniser is rebuilt.
    auto failing = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) -> AsrManager::StreamingChunkResult {
        if (n == 0) throw std::runtime_error("window failed");
        return {{101}, {0}, {0.9f}, 0};
    });
    auto replacement = std::make_shared<ScriptedChunkRecognizer>(answering(100));
    StreamingAsrManager rebuilt(StreamingAsrConfig::streaming());
    rebuilt.start(failing, AudioSource::microphone, [&] {
        ++reloads;
        return replacement;
    });
    failing->failResets(1);
    feed(rebuilt, 0, 30.0);
    EXPECT_EQ(rebuilt.finish(), "one one");
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(replacement->calls().size(), 2u);
}

TEST(SlidingWindow, BadBuffersAreDroppedAndTheStreamGoesOn) {
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    StreamingAsrManager manager(StreamingAsrConfig::makeDefault());
    ::testing::internal::CaptureStderr();   // dropped buffers are logged as errors
    manager.start(recognizer, AudioSource::microphone);
    auto poisoned = positions(0, 16000);
    poisoned[10] = NAN;
    manager.streamAudio(floatBuffer(poisoned));
    auto infinite = positions(0, 16000);
    infinite[0] = -INFINITY;
    manager.streamAudio(floatBuffer(infinite));
    manager.streamAudio(StreamingAsrManager::Buffer{});   // nothing to convert
    manager.streamAudio(floatBuffer({}));                  // empty
    manager.streamAudio(unconvertibleBuffer());
    feed(manager, 0, 2.0);
    EXPECT_EQ(manager.finish(), "Hel");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Audio buffer processing error: Audio buffer processing failed: Failed to create conversion buffer"),
              std::string::npos) << log;
    ASSERT_EQ(recognizer->calls().size(), 1u);
    EXPECT_EQ(recognizer->calls()[0].samples, 32000u);     // only the two good seconds
    EXPECT_EQ(positionOf(recognizer->calls()[0].firstSample), 0);
}

TEST(SlidingWindow, UpdatesGoToTheNewestStreamOnly) {
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto first = std::make_optional(manager.transcriptionUpdates());
    auto second = manager.transcriptionUpdates();
    first.reset();   // releasing the old stream does not silence the new one
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 20.0);
    manager.finish();
    EXPECT_EQ(drain(manager, second).size(), 2u);
}

TEST(SlidingWindow, LifecycleEdges) {
    StreamingAsrManager idle(StreamingAsrConfig::streaming());
    EXPECT_EQ(idle.finish(), "");   // never started
    idle.streamAudio(floatBuffer(positions(0, 1000)));   // after the end: dropped silently

    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    manager.start(recognizer, AudioSource::system);
    EXPECT_EQ(manager.source(), AudioSource::system);
    try {
        manager.start(recognizer, AudioSource::system);
        ADD_FAILURE() << "a second reader was started";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::streamAlreadyExists);
    }
    feed(manager, 0, 1.0);
    EXPECT_EQ(manager.finish(), "Hel");
    manager.streamAudio(floatBuffer(positions(0, 300000)));
    EXPECT_EQ(manager.finish(), "Hel");
    EXPECT_EQ(recognizer->calls().size(), 1u);
}

TEST(SlidingWindow, ResetDuringAWindowDiscardsIt) {
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    bool first = true;
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    recognizer->beforeAnswer = [&] {
        if (std::exchange(first, false)) {
            entered.set_value();
            releaseFuture.wait();
        }
    };
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 13.0);
    entered.get_future().wait();
    const int resetsBefore = recognizer->resets();
    std::thread resetter([&] { manager.reset(); });
    // The recogniser's decoder reset comes after the stream's state is cleared.
    while (recognizer->resets() == resetsBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    resetter.join();
    EXPECT_EQ(manager.volatileTranscript(), "");
    // The stream starts again at index 0: 5 s more make one flushed window from the new start.
    feed(manager, 0, 5.0);
    EXPECT_EQ(manager.finish(), "Hel");
    const auto calls = recognizer->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[1].previousTokens.empty());
    EXPECT_EQ(calls[1].samples, 80000u);
    EXPECT_EQ(drain(manager, updates).size(), 1u);
}

TEST(SlidingWindow, RescoringReplacesTheTextOfConfirmedWindowsOnly) {
    // streaming preset, 40 s: windows 0, 2 and 3 are confident, window 1 is not.
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) {
        return AsrManager::StreamingChunkResult{{n % 2 == 0 ? 100 : 101}, {2}, {n == 1 ? 0.5f : 0.9f}, 0};
    });
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    std::vector<std::pair<std::string, double>> seen;
    manager.setWindowRescoring([&](const std::string& text, const std::vector<TokenTiming>& timings, const std::vector<float>& samples) {
        seen.emplace_back(text, timings.empty() ? -1.0 : timings[0].startTime);
        EXPECT_FALSE(samples.empty());
        return text == "one" ? std::optional<std::string>("ONE") : std::nullopt;
    });
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 40.0);
    // Every window's text, rescored where it was, although window 1 replaced the volatile "ONE"
    // in the transcripts.
    EXPECT_EQ(manager.finish(), "ONE two ONE two");
    EXPECT_EQ(manager.confirmedTranscript(), "two ONE");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_NEAR(seen[1].second, 0.16, 1e-9);  // window-relative times
    const auto all = drain(manager, updates);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].text, "ONE");
    EXPECT_EQ(all[1].text, "two");
    EXPECT_EQ(all[2].text, "ONE");
    EXPECT_NEAR(all[2].tokenTimings[0].startTime, (320000 / 1280 + 2) * 0.08, 1e-9);   // stream times stay
}

TEST(SlidingWindow, CancelDuringAWindowReturnsAtOnceAndEndsTheUpdates) {
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> first{true};
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    recognizer->beforeAnswer = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            releaseFuture.wait();
        }
    };
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 30.0);   // the first window blocks; the rest stays queued
    entered.get_future().wait();
    manager.cancel();
    EXPECT_FALSE(updates.next());   // the consumer sees the end while the window still runs
    release.set_value();
    manager.finish();                // the queued buffers were not read: only what was buffered
    EXPECT_LE(recognizer->calls().size(), 2u);
}
