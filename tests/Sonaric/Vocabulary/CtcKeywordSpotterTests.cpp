#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "VocabularyTestSupport.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaric {
namespace {

using testing::letterIds;
using testing::spokenLetters;
using Candidate = CtcKeywordSpotter::KeywordCandidate;

TEST(CtcKeywordSpotterTests, WindowScoreFindsTheTokensInsideTheWindowOnly) {
    const auto logProbs = spokenLetters("xx kube xx");
    const float perToken = std::log(0.9f);
    const auto found = CtcKeywordSpotter::scoreWindow(logProbs, letterIds("kube"), 0, 100);
    EXPECT_EQ(found.startFrame, 6);  // the frame of the last token and the one after it
    EXPECT_EQ(found.endFrame, 7);
    EXPECT_NEAR(found.score, perToken, 1e-5);
    // The window starts after "k": every token is pushed onto a frame of some other class.
    EXPECT_NEAR(CtcKeywordSpotter::scoreWindow(logProbs, letterIds("kube"), 4, 100).score, -30.0f, 1e-4);
    struct Case {
        std::vector<int> tokens;
        int start, end;
    };
    for (const auto& c : std::vector<Case>{{{}, 0, 10}, {letterIds("kube"), 5, 5}, {letterIds("kube"), 7, 3},
                                           {letterIds("kube"), 0, 3}, {letterIds("kube"), -20, -10}}) {
        EXPECT_TRUE(std::isinf(CtcKeywordSpotter::scoreWindow(logProbs, c.tokens, c.start, c.end).score));
    }
}

TEST(CtcKeywordSpotterTests, TokenIdsOutsideTheRowsNeverMatchAndNeverReadMemory) {
    const auto logProbs = spokenLetters("abc");
    for (int bad : {-2, -1000, testing::letterBlank + 1, 1 << 30}) {
        const auto a = CtcKeywordSpotter::alignKeyword(logProbs, {0, bad});
        EXPECT_EQ(a.score(3, 2), -3.4028235e38f) << bad;
        EXPECT_LT(CtcKeywordSpotter::scoreWindow(logProbs, {0, bad}, 0, 3).score, -1e37f) << bad;
    }
    // A wildcard costs nothing and is not counted in the normalisation.
    const auto withWildcard = CtcKeywordSpotter::scoreWindow(logProbs, {0, -1, 2}, 0, 3);
    EXPECT_NEAR(withWildcard.score, std::log(0.9f), 1e-5);
}

TEST(CtcKeywordSpotterTests, CandidatesComeFromTheBestAlignmentAboveTheBar) {
    const auto logProbs = spokenLetters("kube  kube");
    // The score column never falls, so the last row is the peak; an equal later alignment does
    // not displace the first one.
    const auto found = CtcKeywordSpotter::findKeywordCandidates(logProbs, letterIds("kube"), true, -1.0f);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (Candidate{std::log(0.9f), 3, 4}));
    // A bar no alignment reaches leaves nothing; fewer frames than tokens leave nothing.
    EXPECT_TRUE(CtcKeywordSpotter::findKeywordCandidates(logProbs, letterIds("kube"), true, 0.0f).empty());
    EXPECT_TRUE(CtcKeywordSpotter::findKeywordCandidates(spokenLetters("ku"), letterIds("kube"), true, -100.0f).empty());
    // Without a rising edge the single best row stands in for the peaks.
    const auto flat = CtcKeywordSpotter::findKeywordCandidates(spokenLetters("k"), letterIds("k"), false, -1.0f);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0], (Candidate{std::log(0.9f), 0, 1}));
}

TEST(CtcKeywordSpotterTests, SpottingSkipsShortAndTokenlessTermsAndRelaxesLongOnes) {
    const auto logProbs = spokenLetters("say kubernetes now");
    CtcKeywordSpotter spotter([&](const std::vector<float>&) { return CtcLogProbResult{logProbs, 0.08}; }, testing::letterBlank);
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("kubernetes", std::nullopt, std::nullopt, std::nullopt, letterIds("kubernetes")),
                        CustomVocabularyTerm("no", std::nullopt, std::nullopt, letterIds("no")),
                        CustomVocabularyTerm("tokenless"),
                        CustomVocabularyTerm("knot", std::nullopt, std::nullopt, letterIds("knot"))};
    const auto result = spotter.spotKeywords(std::vector<float>(16000, 0.0f), vocabulary, -1.0f);
    EXPECT_EQ(result.totalFrames, 18);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.08);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text, "kubernetes");
    EXPECT_EQ(result.detections[0].endFrame, 14);
    EXPECT_DOUBLE_EQ(result.detections[0].endTime, 14 * 0.08);
    // "knot" is missing its "t": (3 log 0.9 - 30) / 4 is about -7.6, below -1 but above the default.
    EXPECT_EQ(spotter.spotKeywords(std::vector<float>(1, 0.0f), vocabulary).detections.size(), 2u);
    EXPECT_TRUE(spotter.spotKeywords({}, vocabulary).logProbs.empty());
}

TEST(CtcKeywordSpotterTests, TheBarIsLoweredOnePerTokenBeyondThree) {
    // "say kube now" lacks the "s" of "kubes" and the "x" of "kux": each term pays -10 for one
    // token. Over 5 tokens that is about -2.1 a token: below the bar of -1 but above -1 - 2, the
    // bar lowered for the two tokens beyond three. Over 3 tokens, -3.4 stays below the bar.
    const auto logProbs = spokenLetters("say kube now", -10.0f);
    CtcKeywordSpotter spotter([&](const std::vector<float>&) { return CtcLogProbResult{logProbs, 0.08}; }, testing::letterBlank);
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("kubes", std::nullopt, std::nullopt, std::nullopt, letterIds("kubes")),
                        CustomVocabularyTerm("kux", std::nullopt, std::nullopt, std::nullopt, letterIds("kux"))};
    const auto result = spotter.spotKeywords(std::vector<float>(16000, 0.0f), vocabulary, -1.0f);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text, "kubes");
    EXPECT_NEAR(result.detections[0].score, (4 * std::log(0.9f) - 10.0f) / 5, 1e-4);
}

}  // namespace
}  // namespace sonaric

namespace sonaric {
namespace {

using Range = CtcKeywordSpotter::ChunkRange;
constexpr std::int64_t L = CtcKeywordSpotter::maxModelSamples;
constexpr std::int64_t S = L - CtcKeywordSpotter::chunkOverlapSamples;

TEST(CtcLogProbsTests, ChunkPlanning) {
    struct Case {
        std::int64_t samples;
        std::vector<Range> chunks;
    };
    const std::vector<Case> cases = {
        {0, {}},
        {1, {{0, 1}}},
        {L, {{0, L}}},
        {L + 1, {{0, L}, {S, L + 1}}},
        {2 * L, {{0, L}, {S, S + L}, {2 * S, 2 * L}}},
    };
    for (const auto& c : cases) EXPECT_EQ(CtcKeywordSpotter::planChunks(c.samples), c.chunks) << c.samples;
}

CtcLogProbResult rows(std::size_t count, float value, double frameDuration = 0.08) {
    return {std::vector<std::vector<float>>(count, std::vector<float>(2, value)), frameDuration,
            static_cast<int>(count), 0};
}

TEST(CtcLogProbsTests, OverlappingFramesAreAveraged) {
    // 2 s of overlap at 0.08 s per frame is 25 frames.
    const auto merged = CtcKeywordSpotter::mergeChunkLogProbs({rows(30, 0.0f), rows(40, -2.0f)}, 12345);
    ASSERT_EQ(merged.totalFrames, 45);
    EXPECT_EQ(merged.audioSamplesUsed, 12345);
    EXPECT_FLOAT_EQ(merged.logProbs[4][0], 0.0f);
    EXPECT_FLOAT_EQ(merged.logProbs[5][1], -1.0f);
    EXPECT_FLOAT_EQ(merged.logProbs[29][0], -1.0f);
    EXPECT_FLOAT_EQ(merged.logProbs[30][0], -2.0f);
    // Fewer rows so far than the overlap: only those are averaged. A short later chunk is
    // averaged into the tail and adds nothing; an empty one is skipped.
    EXPECT_EQ(CtcKeywordSpotter::mergeChunkLogProbs({rows(10, 0.0f), rows(40, -2.0f)}, 1).totalFrames, 40);
    const auto shortTail = CtcKeywordSpotter::mergeChunkLogProbs({rows(30, 0.0f), rows(0, 0.0f), rows(3, -2.0f)}, 1);
    EXPECT_EQ(shortTail.totalFrames, 30);
    EXPECT_FLOAT_EQ(shortTail.logProbs[29][0], -1.0f);
    EXPECT_FLOAT_EQ(shortTail.logProbs[26][0], 0.0f);
    EXPECT_EQ(CtcKeywordSpotter::mergeChunkLogProbs({}, 5).totalFrames, 0);
    EXPECT_EQ(CtcKeywordSpotter::mergeChunkLogProbs({rows(3, 0.0f, 0.0)}, 5).totalFrames, 0);
}

TEST(CtcLogProbsTests, TrimmingKeepsFramesOfRealSamples) {
    struct Case {
        std::int64_t samples;
        std::size_t frames, kept;
    };
    for (const auto& c : std::vector<Case>{{16000, 188, 13}, {1, 188, 1}, {0, 188, 1}, {L, 188, 188}, {L - 1, 188, 188}, {5, 0, 0}}) {
        std::vector<std::vector<float>> r(c.frames, std::vector<float>(1));
        CtcKeywordSpotter::trimToValidFrames(r, c.samples);
        EXPECT_EQ(r.size(), c.kept) << c.samples << " " << c.frames;
    }
}

TEST(CtcLogProbsTests, HeadOutputOfEitherLayoutBecomesLogSoftmaxRows) {
    // Frames 0 and 1 of classes {0, 1, 2}: logits [1, 2, 3] and [0, 0, 0].
    coreml::MLMultiArray rank3({1, 2, 3}, coreml::MLMultiArrayDataType::float32);
    coreml::MLMultiArray rank4({1, 3, 1, 2}, coreml::MLMultiArrayDataType::float32);
    const float logits[2][3] = {{1, 2, 3}, {0, 0, 0}};
    std::vector<float> flat3, flat4;
    for (int f = 0; f < 2; ++f) for (int c = 0; c < 3; ++c) flat3.push_back(logits[f][c]);
    for (int c = 0; c < 3; ++c) for (int f = 0; f < 2; ++f) flat4.push_back(logits[f][c]);
    rank3.copyFrom(flat3.data());
    rank4.copyFrom(flat4.data());
    const float lse = std::log(std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f));
    for (const auto* array : {&rank3, &rank4}) {
        const auto r = CtcKeywordSpotter::extractLogProbs(*array, 1.0f, 0.0f, 2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_NEAR(r[0][0], 1 - lse, 1e-5);
        EXPECT_NEAR(r[0][2], 3 - lse, 1e-5);
        EXPECT_NEAR(r[1][1], -std::log(3.0f), 1e-5);
    }
    // Temperature divides the logits; the blank bias comes off the blank after normalising.
    const auto warm = CtcKeywordSpotter::extractLogProbs(rank3, 2.0f, 0.5f, 2);
    const float lse2 = std::log(std::exp(0.5f) + std::exp(1.0f) + std::exp(1.5f));
    EXPECT_NEAR(warm[0][0], 0.5f - lse2, 1e-5);
    EXPECT_NEAR(warm[0][2], 1.5f - lse2 - 0.5f, 1e-5);
    coreml::MLMultiArray rank2({2, 3}, coreml::MLMultiArrayDataType::float32);
    try {
        CtcKeywordSpotter::extractLogProbs(rank2, 1.0f, 0.0f, 2);
        FAIL() << "rank 2 accepted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected CTC output rank: [2, 3]"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace sonaric
