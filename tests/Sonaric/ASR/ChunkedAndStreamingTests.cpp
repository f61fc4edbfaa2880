// Merging of neighbouring chunks' token lists, chunk geometry, and the streaming-chunk
// operation with its duplicate-token removal.

#include "AsrTestSupport.hpp"

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/ChunkProcessor.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"
#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"

#include "Platform/Foundation/LogSink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace sonaric {
namespace {

using namespace sonaric::testing;

// Debug entries are kept only when this is set before the first entry of the process.
const bool debugLogging = (::setenv("MURMLY_LOG_DEBUG", "1", 0), true);

using Token = ChunkProcessor::Token;

ChunkProcessor::TokenList tokens(const std::vector<int>& ids, const std::vector<int>& timestamps, float confidence) {
    ChunkProcessor::TokenList list;
    for (std::size_t k = 0; k < ids.size(); ++k) list.push_back({ids[k], timestamps[k], confidence});
    return list;
}

std::vector<int> ids(const ChunkProcessor::TokenList& list) {
    std::vector<int> result;
    for (const Token& t : list) result.push_back(t.id);
    return result;
}

TEST(ChunkProcessorTest, ChunkGeometry) {
    const ArrayAudioSampleSource source(std::vector<float>(10));
    const ChunkProcessor processor(source, 10);
    EXPECT_EQ(processor.chunkSamples(), 238080);
    EXPECT_EQ(processor.overlapSamples(), 32000);
    EXPECT_EQ(processor.strideSamples(), 206080);
}

TEST(ChunkProcessorTest, MergesNeighbouringTokenLists) {
    const ArrayAudioSampleSource source(std::vector<float>(10));
    const ChunkProcessor processor(source, 10);
    struct Case {
        std::string name;
        ChunkProcessor::TokenList left, right;
        std::vector<int> expected;
    };
    const std::vector<Case> cases{
        {"adjacentListsAreJoined", tokens({1, 2}, {99, 100}, 0.9f), tokens({3}, {101}, 0.1f), {1, 2, 3}},
        {"longRunDecides", tokens({1, 2, 3, 4, 5, 6, 7, 8}, {100, 101, 102, 103, 104, 105, 106, 107}, 0.9f),
         tokens({4, 5, 6, 7, 8, 9, 10}, {103, 104, 105, 106, 107, 108, 109}, 0.1f), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"shortRunFallsBackToTheCommonSubsequence", tokens({1, 2, 3, 4, 5, 6, 7, 8}, {100, 101, 102, 103, 104, 105, 106, 107}, 0.9f),
         tokens({2, 50, 6, 7, 8, 20}, {101, 103, 105, 106, 107, 108}, 0.1f), {1, 2, 3, 4, 5, 6, 7, 8, 20}},
        {"noMatchCutsAtTheMidpoint", tokens({1, 2, 3}, {100, 101, 103}, 0.9f), tokens({7, 8, 9}, {101, 103, 104}, 0.1f), {1, 2, 8, 9}},
        {"oneTokenOverlapCutsAtTheMidpoint", tokens({1}, {100}, 0.9f), tokens({1, 9}, {100, 104}, 0.1f), {1, 9}},
        {"largerRightGapWins", tokens({1, 10, 11, 2}, {100, 101, 102, 103}, 0.9f), tokens({1, 20, 21, 22, 2}, {100, 101, 102, 102, 103}, 0.1f),
         {1, 20, 21, 22, 2}},
        {"equalGapsKeepTheLeft", tokens({1, 10, 11, 2}, {100, 101, 102, 103}, 0.9f), tokens({1, 20, 21, 2}, {100, 101, 102, 103}, 0.1f),
         {1, 10, 11, 2}},
        {"emptySides", {}, tokens({5}, {1}, 0.1f), {5}},
    };
    for (const Case& c : cases) {
        const auto merged = processor.mergeChunks(c.left, c.right);
        EXPECT_EQ(ids(merged), c.expected) << c.name;
    }
    // Matched tokens keep the left list's copy.
    const auto merged = processor.mergeChunks(cases[1].left, cases[1].right);
    EXPECT_FLOAT_EQ(merged[5].confidence, 0.9f);
    EXPECT_FLOAT_EQ(merged.back().confidence, 0.1f);
}

TEST(ChunkProcessorTest, OneChunkOfExactlyTheChunkLengthIsFinalWithoutProgress) {
    bool seen = false;
    FakeModelSet fakes([&seen](int frame, int) { return frame == 185 && !std::exchange(seen, true) ? token(3, 1) : blank(1); });
    WindowRecognizer recognizer(ASRConfig::defaults(), AppLogger("ASR"));
    recognizer.install(fakes.models());
    const ArrayAudioSampleSource source(std::vector<float>(238080, 0.1f));
    std::vector<double> progress;
    const ASRResult result =
        ChunkProcessor(source, 238080).process(recognizer, std::chrono::system_clock::now(), [&](double v) { progress.push_back(v); });
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(fakes.preprocessor->audioLengths, std::vector<std::int64_t>{238080});
    // The chunk's last frame is decoded.
    EXPECT_EQ(result.text, "world");
}

std::vector<int> removeDuplicates(WindowRecognizer& manager, const std::vector<int>& previous, const std::vector<int>& current,
                                  int maxOverlap, int* removed) {
    auto [remaining, count] = manager.removeDuplicateTokenSequence(previous, current, maxOverlap);
    *removed = count;
    return remaining;
}

TEST(StreamingChunkTest, RemovesTheRunRepeatedFromThePreviousTokens) {
    WindowRecognizer manager;
    std::vector<int> nineteen(19, 1), twenty(20, 1);
    struct Case {
        std::vector<int> previous, current;
        int maxOverlap;
        std::vector<int> expected;
        int removed;
    };
    auto with = [](std::vector<int> a, std::vector<int> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::vector<Case> cases{
        {{5, 6, 7}, {6, 7, 8}, 12, {8}, 2},
        {{1, 2, 3}, {9, 2, 3, 4}, 12, {4}, 3},
        {{1, 7883}, {7883, 10, 11}, 12, {10, 11}, 1},
        {{7883}, {7883, 10, 11}, 12, {10, 11}, 1},
        {{41, 42}, {42, 43}, 12, {42, 43}, 0},
        {{50, 51}, with(nineteen, {50, 51}), 12, {}, 21},
        {{50, 51}, with(twenty, {50, 51}), 12, with(twenty, {50, 51}), 0},
        {{5, 6, 7}, {6, 7, 8}, 1, {6, 7, 8}, 0},
        {{5, 6, 7}, {7}, 12, {7}, 0},
    };
    for (const Case& c : cases) {
        int removed = -1;
        EXPECT_EQ(removeDuplicates(manager, c.previous, c.current, c.maxOverlap, &removed), c.expected);
        EXPECT_EQ(removed, c.removed);
    }
}

TEST(StreamingChunkTest, LogsTheRunItRemoves) {
    ASSERT_TRUE(debugLogging);
    std::vector<std::string> lines;
    const auto previous = foundation::LogSink::setWriter(
        [&](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
            if (category == "ASR") lines.push_back(message);
        });
    WindowRecognizer manager;
    lines.clear();
    manager.removeDuplicateTokenSequence({5, 6, 7}, {6, 7, 8}, 12);
    manager.removeDuplicateTokenSequence({1, 2, 3}, {9, 2, 3, 4}, 12);
    foundation::LogSink::setWriter(previous);
    EXPECT_EQ(lines, (std::vector<std::string>{"Found exact suffix-prefix overlap of length 2: [6, 7]",
                                               "Found duplicate sequence length=2 at currStart=1: [2, 3] (boundarySearch=20)"}));
}

TEST(StreamingChunkTest, CarriesTheStateFromChunkToChunk) {
    FakeModelSet fakes([](int frame, int) { return frame >= 2 && frame <= 6 ? token(98 + frame, 1) : blank(1); });
    WindowRecognizer manager;
    manager.install(fakes.models());
    const auto first = manager.transcribeStreamingChunk(std::vector<float>(20000), AudioSource::system, {}, false);
    EXPECT_EQ(fakes.preprocessor->audioLengths.back(), 20480);  // aligned to whole frames
    EXPECT_EQ(first.tokens, (std::vector<int>{100, 101, 102, 103, 104}));
    EXPECT_EQ(first.encoderLength, 17);
    EXPECT_EQ(manager.decoderState(AudioSource::system).lastToken, 104);
    EXPECT_EQ(manager.decoderState(AudioSource::system).timeJump, 0);
    EXPECT_FALSE(manager.decoderState(AudioSource::microphone).lastToken);

    // The stream goes on from where it stood: no priming, and the start past the re-read context.
    fakes.joint->script = [](int frame, int) { return frame == 25 ? token(100, 1) : frame == 26 ? token(101, 1) : frame == 27 ? token(5, 1) : blank(1); };
    const std::size_t runs = fakes.decoder->tokens.size();
    const std::size_t jointRuns = fakes.joint->frames.size();
    const auto second = manager.transcribeStreamingChunk(std::vector<float>(40000), AudioSource::system, {99, 100, 101}, true);
    EXPECT_EQ(fakes.preprocessor->audioLengths.back(), 40000);
    EXPECT_EQ(fakes.decoder->tokens[runs], 104);
    EXPECT_EQ(std::vector<int>(fakes.joint->frames.begin() + static_cast<std::ptrdiff_t>(jointRuns), fakes.joint->frames.end()),
              (std::vector<int>{25, 26, 27, 28, 29, 30, 31, 31, 31, 30, 31, 31}));
    EXPECT_EQ(second.tokens, std::vector<int>{5});
    EXPECT_EQ(second.timestamps, std::vector<int>{27});
    EXPECT_EQ(second.confidences.size(), 1u);
    EXPECT_FALSE(manager.decoderState(AudioSource::system).timeJump);

    // A chunk that fails leaves a clean state behind, not a half-advanced one.
    fakes.decoder->failOnRun = static_cast<int>(fakes.decoder->tokens.size());
    EXPECT_THROW(manager.transcribeStreamingChunk(std::vector<float>(20000), AudioSource::system, {}, false), std::runtime_error);
    const TdtDecoderState& state = manager.decoderState(AudioSource::system);
    EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
    EXPECT_EQ((*state.hiddenState)[0], 0.0);
}

}  // namespace
}  // namespace sonaric
