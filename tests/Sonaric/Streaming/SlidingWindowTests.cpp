// The sliding-window recogniser's window logic over a scripted window recogniser. The test
// audio holds each sample's own stream position, so a window's first sample tells where it
// starts.

#include "StreamingTestSupport.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrSession.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <condition_variable>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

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
    return [id, confidence](int, const std::vector<float>&) { return StreamingChunkResult{{id}, {0}, {confidence}, 0}; };
}

/// A stand-in CTC vocabulary of the 26 lower-case letters (ids 0 to 25, blank 26).
constexpr int letterBlank = 26;

std::vector<int> letterIds(const std::string& text) {
    std::vector<int> ids;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') ids.push_back(c - 'a');
    }
    return ids;
}

std::shared_ptr<const CtcTokenizer> letterTokenizer() {
    return std::make_shared<const CtcTokenizer>([](const std::string& text) { return letterIds(text); });
}

/// One frame per character: a letter at log 0.9, everything else far below; a space is blank.
std::vector<std::vector<float>> spokenLetters(const std::string& spoken) {
    std::vector<std::vector<float>> rows;
    for (char c : spoken) {
        std::vector<float> row(letterBlank + 1, -30.0f);
        row[c >= 'a' && c <= 'z' ? static_cast<std::size_t>(c - 'a') : letterBlank] = std::log(0.9f);
        rows.push_back(std::move(row));
    }
    return rows;
}

/// Boosting towards `terms` spelled in letters, over `spotter`.
void configureLetterBoosting(StreamingAsrManager& manager, const std::vector<std::string>& terms,
                             std::shared_ptr<const CtcKeywordSpotter> spotter) {
    CustomVocabularyContext vocabulary;
    for (const auto& term : terms) vocabulary.terms.emplace_back(term, std::nullopt, std::nullopt, std::nullopt, letterIds(term));
    manager.configureVocabularyBoosting(vocabulary, spotter, VocabularyRescorer::create(spotter, vocabulary, {}, letterTokenizer()));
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
            return StreamingChunkResult{{n % 2 == 0 ? 100 : 101}, {0}, {confidences[n]}, 0};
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
        return n == 0 ? StreamingChunkResult{{3}, {0}, {0.9f}, 0} : StreamingChunkResult{};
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
        return StreamingChunkResult{{n == 0 ? 1 : 2}, {n == 0 ? 3 : 0}, {0.9f}, 0};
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
        return StreamingChunkResult{{n == 0 ? 100 : 101}, {0}, {0.9f}, 0};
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
    auto failing = std::make_shared<ScriptedChunkRecognizer>([](int n, const std::vector<float>&) -> StreamingChunkResult {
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
        return StreamingChunkResult{{n % 2 == 0 ? 100 : 101}, {2}, {n == 1 ? 0.5f : 0.9f}, 0};
    });
    // The CTC frames spell "once" where the window-relative timing puts "one" (frame 2 at
    // 80 ms): only a window rescored with timings from its own first sample can find it there.
    std::atomic<int> spotted{0};
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto spotter = std::make_shared<const CtcKeywordSpotter>([&](const std::vector<float>& samples) {
        EXPECT_FALSE(samples.empty());
        ++spotted;
        return CtcLogProbResult{spokenLetters("  once       "), 0.08, 13, static_cast<std::int64_t>(samples.size())};
    }, letterBlank);
    configureLetterBoosting(manager, {"once"}, spotter);
    auto updates = manager.transcriptionUpdates();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 40.0);
    // Every window's text, rescored where it was, although window 1 replaced the volatile "once"
    // in the transcripts.
    EXPECT_EQ(manager.finish(), "once two once two");
    EXPECT_EQ(manager.confirmedTranscript(), "two once");
    EXPECT_EQ(spotted, 3);
    const auto all = drain(manager, updates);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].text, "once");
    EXPECT_EQ(all[1].text, "two");
    EXPECT_EQ(all[2].text, "once");
    EXPECT_NEAR(all[2].tokenTimings[0].startTime, (320000 / 1280 + 2) * 0.08, 1e-9);   // stream times stay
}

TEST(SlidingWindow, AFailingRescoringKeepsTheWindowsTextAndTheStreamGoesOn) {
    // Spotting that throws, and a rescorer whose tokenizer throws: both cost the window its
    // rescoring only, with a warning.
    const CtcKeywordSpotter::LogProbSource spokenOnce = [](const std::vector<float>& samples) {
        return CtcLogProbResult{spokenLetters("  once       "), 0.08, 13, static_cast<std::int64_t>(samples.size())};
    };
    const CtcKeywordSpotter::LogProbSource failing = [](const std::vector<float>&) -> CtcLogProbResult {
        throw std::runtime_error("CTC model failed");
    };
    const auto throwingTokenizer = std::make_shared<const CtcTokenizer>([](const std::string&) -> std::vector<int> {
        throw std::runtime_error("tokenizer failed");
    });
    struct Case {
        CtcKeywordSpotter::LogProbSource source;
        std::shared_ptr<const CtcTokenizer> tokenizer;
        std::string reason;
    };
    for (const auto& c : std::vector<Case>{{failing, letterTokenizer(), "CTC model failed"}, {spokenOnce, throwingTokenizer, "tokenizer failed"}}) {
        auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(100, 0.9f));
        StreamingAsrManager manager(StreamingAsrConfig::streaming());
        auto spotter = std::make_shared<const CtcKeywordSpotter>(c.source, letterBlank);
        CustomVocabularyContext vocabulary;
        vocabulary.terms.emplace_back("once", std::nullopt, std::nullopt, std::nullopt, letterIds("once"));
        manager.configureVocabularyBoosting(vocabulary, spotter, VocabularyRescorer::create(spotter, vocabulary, {}, c.tokenizer));
        ::testing::internal::CaptureStderr();
        manager.start(recognizer, AudioSource::microphone);
        feed(manager, 0, 40.0);
        EXPECT_EQ(manager.finish(), "one one one one");
        const auto log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Vocabulary rescoring failed: " + c.reason), std::string::npos) << log;
    }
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

namespace {

// The window log lines are at debug level; the tests that read them need them formatted.
const bool debugLinesOn = [] { return ::setenv("MURMLY_LOG_DEBUG", "1", 1) == 0; }();

/// Collects what the given log category writes while it lives.
class CapturedLog {
public:
    explicit CapturedLog(std::string category) : category_(std::move(category)) {
        previous_ = foundation::LogSink::setWriter(
            [this](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
                std::lock_guard lock(mutex_);
                if (category == category_) lines_.push_back(message);
            });
    }
    ~CapturedLog() { foundation::LogSink::setWriter(previous_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::string category_;
    foundation::LogSink::Writer previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace

TEST(SlidingWindowFaults, ConcurrentStartsLetExactlyOneThrough) {
    // Two threads starting one manager at once: one starts it, the other is told a stream
    // exists. (The check and the claim of the recognition thread are one step.)
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        StreamingAsrManager manager(StreamingAsrConfig::streaming());
        std::atomic<int> ready{0}, started{0}, refused{0};
        auto starter = [&] {
            ++ready;
            while (ready < 2) {
            }
            try {
                manager.start(recognizer, AudioSource::microphone);
                ++started;
            } catch (const StreamingAsrError& error) {
                if (error.errorCase() == StreamingAsrError::Case::streamAlreadyExists) ++refused;
            }
        };
        std::thread first(starter), second(starter);
        first.join();
        second.join();
        ASSERT_EQ(started, 1) << "attempt " << attempt;
        ASSERT_EQ(refused, 1) << "attempt " << attempt;
        EXPECT_EQ(manager.finish(), "");
    }
}

TEST(SlidingWindowFaults, ANullRecogniserIsRefused) {
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    try {
        manager.start(std::shared_ptr<StreamingChunkRecognizer>(), AudioSource::microphone);
        ADD_FAILURE() << "started without a recogniser";
    } catch (const StreamingAsrError& error) {
        EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::modelsNotLoaded);
    }
    EXPECT_EQ(manager.finish(), "");
}

TEST(SlidingWindowFaults, AWindowWhoseResultCannotBeAssembledIsSkipped) {
    // streaming preset, 40 s: four windows; the first one's result assembly throws.
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(100, 0.9f));
    recognizer->failAssemblies(1);
    StreamingAsrManager manager(StreamingAsrConfig::streaming());
    auto updates = manager.transcriptionUpdates();
    ::testing::internal::CaptureStderr();
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 40.0);
    const auto text = manager.finish();
    const auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Model processing error: "), std::string::npos) << log;
    EXPECT_EQ(recognizer->calls().size(), 4u);
    EXPECT_EQ(drain(manager, updates).size(), 3u);
    EXPECT_EQ(text, "one one one");
}

TEST(SlidingWindowFaults, AResetWhileAWindowIsCutOutDiscardsThatWindow) {
    // Windows of 160 samples, 200 of them in one buffer; a reset lands among them at a varying
    // point. Whatever window it meets, nothing cut out before it may reach the reset stream:
    // with no audio after the reset, the final text is empty.
    StreamingAsrConfig config;
    config.chunkSeconds = 0.01;
    config.leftContextSeconds = 0;
    config.rightContextSeconds = 0;
    config.minContextForConfirmation = 0;
    int leaked = 0;
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    for (int attempt = 0; attempt < 400; ++attempt) {
        StreamingAsrManager manager(config);
        manager.start(recognizer, AudioSource::microphone);
        const std::size_t after = recognizer->callCount() + 1 + static_cast<std::size_t>(attempt % 50);
        manager.streamAudio(floatBuffer(std::vector<float>(32000, 0.25f)));
        while (recognizer->callCount() < after) std::this_thread::yield();
        manager.reset();
        if (!manager.finish().empty()) ++leaked;
    }
    EXPECT_EQ(leaked, 0);
}

TEST(SlidingWindowFaults, CleanupReturnsWhileADroppedRecogniserIsStillFlushing) {
    // The session holds the only reference to a recogniser whose window is still running:
    // clean-up cancels and drops it without waiting for that window.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    recognizer->beforeAnswer = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    StreamingAsrSession session([] { return std::optional<AsrModels>(AsrModels{}); },
                                [&](StreamingAsrManager& manager, const AsrModels&, AudioSource source) {
                                    manager.start(recognizer, source);
                                });
    {
        auto manager = session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
        feed(*manager, 0, 16.0);
    }
    entered.get_future().wait();
    auto cleanup = std::async(std::launch::async, [&] { session.cleanup(); });
    const bool returned = cleanup.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    cleanup.wait();
    EXPECT_TRUE(returned) << "clean-up waited for the window";
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.modelsLoaded());
}

TEST(SlidingWindowFaults, RepeatedCleanupsKeepNoThreadsBehind) {
    // Every clean-up drops a recogniser; what releases them must not keep a finished thread (and
    // its stack) per call for the session's lifetime.
    const auto addressSpace = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) return std::stoll(line.substr(7));  // kB
        }
        return 0LL;
    };
    // The allocator gives threads that meet on a busy machine arenas of their own, 64 MB of
    // address space each and up to eight per core (a 2-core machine added 16, 1 GB, in one run):
    // one arena for the whole process leaves only what the threads themselves keep.
    mallopt(M_ARENA_MAX, 1);
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1));
    StreamingAsrSession session([] { return std::optional<AsrModels>(AsrModels{}); },
                                [&](StreamingAsrManager& manager, const AsrModels&, AudioSource source) {
                                    manager.start(recognizer, source);
                                });
    const auto round = [&] {
        session.createStream(AudioSource::microphone, StreamingAsrConfig::streaming());
        session.cleanup();
    };
    for (int i = 0; i < 10; ++i) round();
    const long long before = addressSpace();
    for (int i = 0; i < 300; ++i) round();
    // A kept thread holds at least its 8 MB stack: 300 of them would add 2.4 GB.
    EXPECT_LT(addressSpace() - before, 1024LL * 1024) << "kB of address space added by 300 clean-ups";
}

TEST(SlidingWindowFaults, LogLinesShowConfidencesShortAndCountCharacters) {
    // "Zürich" is 6 characters in 7 bytes.
    auto recognizer = std::make_shared<ScriptedChunkRecognizer>(answering(1, 0.9f),
                                                                AsrModels::Vocabulary{{1, "\xE2\x96\x81Z\xC3\xBCrich"}});
    StreamingAsrConfig config = StreamingAsrConfig::streaming();
    config.minContextForConfirmation = 0;
    StreamingAsrManager manager(config);
    CapturedLog log("StreamingASR");
    manager.start(recognizer, AudioSource::microphone);
    feed(manager, 0, 1.0);
    EXPECT_EQ(manager.finish(), "Z\xC3\xBCrich");
    const auto lines = log.lines();
    const auto has = [&](const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("CONFIRMED (0.9, 1.0s context)")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("Final transcription: 6 characters")) << ::testing::PrintToString(lines);
}
