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

}  // namespace
}  // namespace sonaric
