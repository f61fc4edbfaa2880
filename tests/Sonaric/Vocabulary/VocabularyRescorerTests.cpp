#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"
#include "VocabularyTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <random>

#include <sys/wait.h>
#include <unistd.h>

namespace sonaric {
namespace {

using testing::letterIds;
using testing::spokenLetters;
using testing::wordTokens;
using Rescorer = VocabularyRescorer;

CustomVocabularyTerm letterTerm(const std::string& text, std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CustomVocabularyTerm(text, std::nullopt, std::move(aliases), std::nullopt, letterIds(text));
}

Rescorer letterRescorer(std::vector<CustomVocabularyTerm> terms) {
    CustomVocabularyContext vocabulary;
    vocabulary.terms = std::move(terms);
    return Rescorer::create(nullptr, vocabulary, Rescorer::Config::makeDefault(), testing::letterTokenizer());
}

TEST(VocabularyRescorerTests, AdaptiveBoostGrowsWithTokenCountBeyondTheReference) {
    const Rescorer::Config adaptive;
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 3), 3.0f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 1), 3.0f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 6), 3.9f);
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0f, 12), 4.8f);
    EXPECT_FLOAT_EQ((Rescorer::Config{false, 3}).adaptiveCbw(3.0f, 12), 3.0f);
}

TEST(VocabularyRescorerTests, TextHelpers) {
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"\xE2\x96\x81hello", "hello"}, {" hello", "hello"}, {"hello", "hello"},
             {"\xE2\x96\x81\xE2\x96\x81x", "\xE2\x96\x81x"}, {"", ""}}) {
        EXPECT_EQ(stripWordBoundaryPrefix(in), out) << in;
    }
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"Hello, World!", "hello world"}, {"A.B.C.", "abc"}, {" e-mail\tAddress ", "e-mail address"},
             {"rock'n'roll", "rock'n'roll"}, {"Dr.\r\nSmith", "dr smith"}, {"Dr.Smith", "drsmith"},
             {"Zoë  2x", "zoë 2x"}, {"!", ""}}) {
        EXPECT_EQ(Rescorer::normalizeForMatching(in), out) << in;
    }
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("", ""), 1.0f);
    EXPECT_FLOAT_EQ(Rescorer::stringSimilarity("abc", ""), 0.0f);
    EXPECT_NEAR(Rescorer::stringSimilarity("Receive", "recieve"), 0.714f, 1e-3);
    EXPECT_FLOAT_EQ(Rescorer::lengthAdjustedThreshold("ann", "Anneliese", 0.9f, 0.5f), 0.8f);
    EXPECT_FLOAT_EQ(Rescorer::lengthAdjustedThreshold("annalise", "Anneliese", 0.9f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(Rescorer::lengthAdjustedThreshold("ann", "Anneliese", 0.9f, 0.85f), 0.85f);
    EXPECT_EQ(Rescorer::matchLeadingCase("Wolf", "wulfric"), "Wulfric");
    EXPECT_EQ(Rescorer::matchLeadingCase("the", "iPhone"), "iPhone");
    EXPECT_EQ(Rescorer::matchLeadingCase("Élan", "émile"), "Émile");
    EXPECT_TRUE(Rescorer::isStopword("new"));
    EXPECT_FALSE(Rescorer::isStopword("York"));
}

TEST(VocabularyRescorerTests, WordTimingsJoinPiecesAndSkipPlaceholders) {
    const std::vector<TokenTiming> tokens = {{"<blank>", 0, 0, 0, 1}, {"", 0, 0, 0, 1},
                                             {"\xE2\x96\x81New", 1, 0.0, 0.2, 1}, {"\xE2\x96\x81Yor", 2, 0.2, 0.4, 1},
                                             {"k", 3, 0.4, 0.5, 1}, {"<pad>", 0, 0.5, 0.6, 1}, {" it.", 4, 0.6, 0.7, 1}};
    EXPECT_EQ(Rescorer::buildWordTimings(tokens),
              (std::vector<Rescorer::WordTiming>{{"New", 0.0, 0.2}, {"York", 0.2, 0.5}, {"it.", 0.6, 0.7}}));
    EXPECT_EQ(Rescorer::buildWordTimings({{"He", 0, 1.0, 1.1, 1}, {"y", 0, 1.1, 1.2, 1}}),
              (std::vector<Rescorer::WordTiming>{{"Hey", 1.0, 1.2}}));
    EXPECT_TRUE(Rescorer::buildWordTimings({{"<blank>", 0, 0, 0, 1}, {"<pad>", 0, 0, 0, 1}}).empty());
}

TEST(VocabularyRescorerTests, TermFormsGatherAliasesOfEqualTermsOnce) {
    const auto rescorer = letterRescorer({letterTerm("Grafana", std::vector<std::string>{"graph ana", "GRAFANA"}),
                                          letterTerm("grafana", std::vector<std::string>{"grafanna"})});
    using Form = Rescorer::NormalizedForm;
    EXPECT_EQ(rescorer.normalizedForms(rescorer.vocabulary.terms[0]),
              (std::vector<Form>{{"grafana", 1}, {"graph ana", 2}, {"grafanna", 1}}));
    EXPECT_EQ(rescorer.normalizedVocabularyForms().size(), 3u);
}

struct RescoreCase {
    std::string name;
    std::vector<CustomVocabularyTerm> terms;
    std::vector<std::string> words;
    std::string spoken;  // what the CTC model heard, letter by letter
    float minSimilarity;
    std::string expected;
};

TEST(VocabularyRescorerTests, TermCentricRescoringReplacesOnlyWhereTheBoostedTermWins) {
    const double frame = 0.08;
    const std::vector<RescoreCase> cases = {
        {"glued pair", {letterTerm("Anneliese")}, {"Anna", "Lisa", "said", "hi"}, "anneliese said hi", 0.5f,
         "Anneliese said hi"},
        {"audio agrees with the words", {letterTerm("Anneliese")}, {"Anna", "Lisa", "said", "hi"}, "anna lisa said hi",
         0.5f, "Anna Lisa said hi"},
        {"single word keeps leading case", {letterTerm("wulfric")}, {"Wolfrik", "came"}, "wulfric came", 0.5f,
         "Wulfric came"},
        {"next word already the term", {letterTerm("wulfric")}, {"wolf", "wulfric"}, "wulfric wulfric", 0.5f,
         "wolf wulfric"},
        {"stopword never replaced alone", {letterTerm("news")}, {"new", "idea"}, "news idea", 0.5f, "new idea"},
        {"multi-word term", {letterTerm("New York")}, {"the", "nu", "york", "trip"}, "the new york trip", 0.5f,
         "the New York trip"},
        {"another term's form is left alone", {letterTerm("Kuber"), letterTerm("Kube")}, {"kube", "runs"},
         "kuber runs", 0.5f, "kube runs"},
        {"term shorter than the minimum length", {letterTerm("Ky")}, {"ki", "runs"}, "ky runs", 0.3f, "ki runs"},
        {"tokenless term", {CustomVocabularyTerm("Anneliese")}, {"Anna", "Lisa"}, "anneliese", 0.5f, "Anna Lisa"},
    };
    for (const auto& c : cases) {
        const auto rescorer = letterRescorer(c.terms);
        const auto output = rescorer.ctcTokenRescore("unused", wordTokens(c.words, frame), spokenLetters(c.spoken), frame,
                                                     3.0f, 0.5, c.minSimilarity);
        EXPECT_EQ(output.text, c.expected) << c.name;
        EXPECT_EQ(output.wasModified, c.expected != [&] {
            std::string joined;
            for (const auto& w : c.words) joined += (joined.empty() ? "" : " ") + w;
            return joined;
        }()) << c.name;
        for (const auto& r : output.replacements) EXPECT_TRUE(r.shouldReplace) << c.name;
    }
}

TEST(VocabularyRescorerTests, ReplacementRecordsTheComparison) {
    const auto rescorer = letterRescorer({letterTerm("Anneliese")});
    const auto output = rescorer.ctcTokenRescore("Anna Lisa said hi", wordTokens({"Anna", "Lisa", "said", "hi"}, 0.08),
                                                 spokenLetters("anneliese said hi"), 0.08, 3.0f, 0.5, 0.5f);
    ASSERT_EQ(output.replacements.size(), 1u);
    const auto& r = output.replacements[0];
    EXPECT_EQ(r.originalWord, "Anna Lisa");
    EXPECT_EQ(r.replacementWord, "Anneliese");
    EXPECT_EQ(r.reason.rfind("CTC-vs-CTC (multi-word): 'Anneliese'=", 0), 0u) << r.reason;
    EXPECT_GT(*r.replacementScore, r.originalScore);
}

TEST(VocabularyRescorerTests, NothingToRescoreGivesTheTranscriptBack) {
    const auto rescorer = letterRescorer({letterTerm("Anneliese")});
    const auto logProbs = spokenLetters("anneliese");
    for (const auto& timings : std::vector<std::vector<TokenTiming>>{{}, {{"<blank>", 0, 0, 0.1, 1}, {"<pad>", 0, 0, 0.1, 1}}}) {
        const auto output = rescorer.ctcTokenRescore("as  typed", timings, logProbs, 0.08, 3.0f, 0.5, 0.5f);
        EXPECT_EQ(output.text, "as  typed");
        EXPECT_FALSE(output.wasModified);
    }
    const auto noFrames = rescorer.ctcTokenRescore("Anna Lisa", wordTokens({"Anna", "Lisa"}, 0.08), {}, 0.08, 3.0f, 0.5, 0.5f);
    EXPECT_EQ(noFrames.text, "Anna Lisa");
    // Without a tokenizer the recognised words cannot be scored: nothing is replaced.
    auto blind = rescorer;
    blind.ctcTokenizer.reset();
    EXPECT_FALSE(blind.ctcTokenRescore("x", wordTokens({"Anna", "Lisa"}, 0.08), logProbs, 0.08, 3.0f, 0.5, 0.5f).wasModified);
    // Absurd times and frame durations stay inside the frames.
    for (double duration : {0.0, -1.0, 1e-300}) {
        EXPECT_NO_THROW(rescorer.ctcTokenRescore("x", wordTokens({"Anna", "Lisa"}, 1e300), logProbs, duration, 3.0f, 0.5, 0.5f));
    }
}

TEST(VocabularyRescorerTests, ComparisonDeclinesWindowsShorterThanTheTerm) {
    const auto rescorer = letterRescorer({});
    Rescorer::CTCMatchCandidate candidate{"wolfrik", "Wulfric", letterIds("wulfric"), 0.7f, 1, {0}, 0.0, 0.16};
    const auto result = rescorer.compareCtcScores(candidate, spokenLetters("wulfric"), 0.08, 3.0f, 0.0);
    EXPECT_FALSE(result.shouldReplace);
    EXPECT_TRUE(std::isinf(result.boostedVocabScore));
    EXPECT_EQ(result.reason.substr(0, 30), "CTC-vs-CTC: 'Wulfric'=-inf > '");
}

TEST(VocabularyRescorerTests, PendingReplacementsSettleOverlapsShortestFirst) {
    const auto rescorer = letterRescorer({});
    std::vector<Rescorer::WordTiming> words = {{"a", 0, 0}, {"b", 0, 0}, {"c", 0, 0}, {"d", 0, 0}, {"e", 0, 0}};
    auto pending = [](std::vector<int> span, std::string replacement, float similarity) {
        Rescorer::CTCMatchCandidate candidate;
        candidate.spanIndices = span;
        candidate.spanLength = static_cast<int>(span.size());
        Rescorer::CTCMatchResult result;
        result.shouldReplace = true;
        result.replacement = std::move(replacement);
        return Rescorer::PendingReplacement{candidate, result, similarity};
    };
    std::set<int> used;
    std::vector<Rescorer::RescoringResult> results;
    const auto output = rescorer.applyPendingReplacements(
        {pending({1, 2}, "BC", 0.9f), pending({2}, "C", 0.6f), pending({3, 4}, "DE", 0.7f), pending({4}, "E1", 0.6f),
         pending({4}, "E2", 0.8f), pending({7}, "far", 1.0f)},
        words, used, results);
    EXPECT_EQ(output.text, "a b C d E2");
    EXPECT_EQ(output.replacements.size(), 2u);
    EXPECT_TRUE(output.wasModified);
    std::vector<Rescorer::WordTiming> pair = {{"x", 0, 0}, {"y", 0, 0}, {"z", 0, 0}, {"q", 0, 0}, {"r", 0, 0}};
    used.clear();
    results.clear();
    EXPECT_EQ(rescorer.applyPendingReplacements({pending({3, 4}, "QR", 0.7f)}, pair, used, results).text, "x y z QR");
}

TEST(VocabularyRescorerTests, WordCentricCandidatesFromLinearScanAndTree) {
    auto rescorer = letterRescorer({letterTerm("Anneliese"), letterTerm("new york")});
    const auto glued = rescorer.findCandidateMatches("anna", {"lisa"}, 0.6f);
    ASSERT_EQ(glued.size(), 1u);
    EXPECT_EQ(glued[0].spanLength, 2);
    EXPECT_NEAR(glued[0].similarity, (1.0f - 3.0f / 9.0f) * std::sqrt(8.0f / 9.0f), 1e-5);
    const auto phrase = rescorer.findCandidateMatches("nu", {"york", "city"}, 0.6f);
    ASSERT_EQ(phrase.size(), 1u);
    EXPECT_EQ(phrase[0].term.text, "new york");
    EXPECT_EQ(phrase[0].spanLength, 2);
    EXPECT_TRUE(rescorer.findCandidateMatches("", {"x"}, 0.1f).empty());
    // "a" + "b" + "cd" has only four letters: no glued triple.
    auto tiny = letterRescorer({letterTerm("abcd")});
    for (const auto& c : tiny.findCandidateMatches("a", {"b", "cd"}, 0.1f)) EXPECT_NE(c.spanLength, 3);

    // Through the tree: at 0.6 a five-letter word is searched within distance 1 only (0.4 × 5 is
    // just under 2 in single precision), so "lxkxs" (distance 2, similarity 0.6) is not found;
    // at 0.5 the bound is 2 and it is.
    auto treed = letterRescorer({letterTerm("grafana"), letterTerm("lokis")});
    treed.useBKTree = true;
    treed.bkTree = BKTree(treed.vocabulary.terms);
    EXPECT_TRUE(treed.findCandidateMatches("lxkxs", {}, 0.6f).empty());
    EXPECT_EQ(treed.findCandidateMatches("lxkxs", {}, 0.5f).size(), 1u);
    EXPECT_EQ(treed.findCandidateMatches("loxis", {}, 0.6f).size(), 1u);
}

TEST(VocabularyRescorerTests, WordCentricRescoringAgreesWithTermCentricOnAClearCase) {
    auto rescorer = letterRescorer({letterTerm("Anneliese")});
    rescorer.useBKTree = true;
    const auto words = wordTokens({"Anna", "Lisa", "said", "hi"}, 0.08);
    EXPECT_EQ(rescorer.ctcTokenRescore("", words, spokenLetters("anneliese said hi"), 0.08, 3.0f, 0.5, 0.5f).text,
              "Anneliese said hi");
    rescorer.bkTree = BKTree(rescorer.vocabulary.terms);
    EXPECT_EQ(rescorer.ctcTokenRescore("", words, spokenLetters("anneliese said hi"), 0.08, 3.0f, 0.5, 0.5f).text,
              "Anneliese said hi");
    EXPECT_EQ(rescorer.ctcTokenRescore("", words, spokenLetters("anna lisa said hi"), 0.08, 3.0f, 0.5, 0.5f).text,
              "Anna Lisa said hi");
}

}  // namespace
}  // namespace sonaric

namespace sonaric {
namespace {

using testing::letterIds;
using testing::spokenLetters;
using testing::wordTokens;

/// The plain edit distance over lower-cased ASCII, written out here as the reference.
int referenceDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<int>> d(a.size() + 1, std::vector<int>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = static_cast<int>(i);
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
            d[i][j] = std::min({d[i - 1][j - 1] + (same ? 0 : 1), d[i - 1][j] + 1, d[i][j - 1] + 1});
        }
    }
    return d[a.size()][b.size()];
}

TEST(VocabularyRescorerTests, PrunedSimilarityIsExactAtTheFloorAndBelowItUnder) {
    // Random words over a small alphabet (so that near misses are common) against every floor the
    // rescoring uses: at or above the floor the value is the exact similarity, below it the
    // value stays below. Each rescoring decision compares with a threshold at least the floor,
    // so these two facts make every decision the exact one's.
    std::mt19937 random(7);
    const std::string alphabet = "abcdeABn";
    auto word = [&] {
        std::string w(1 + random() % 12, 'a');
        for (auto& c : w) c = alphabet[random() % alphabet.size()];
        return w;
    };
    int exactAtFloor = 0;
    for (int pair = 0; pair < 20000; ++pair) {
        const std::string a = word(), b = word();
        const float exact = 1.0f - static_cast<float>(referenceDistance(a, b)) / static_cast<float>(std::max(a.size(), b.size()));
        for (const float floor : {0.5f, 0.52f, 0.55f, 0.6f, 0.9f}) {
            const float pruned = VocabularyRescorer::similarityAtLeast(a, b, floor);
            if (exact >= floor) {
                ASSERT_EQ(pruned, exact) << a << " / " << b << " at " << floor;
                exactAtFloor += exact == floor;
            } else {
                ASSERT_LT(pruned, floor) << a << " / " << b << " at " << floor;
            }
        }
    }
    EXPECT_GT(exactAtFloor, 0);  // the boundary itself was reached
}

TEST(VocabularyRescorerTests, GluedWordsNeedTermsOfFourCharactersForPairsAndEightForTriples) {
    // The audio spells the term over the pieces each time; which glued spans reach the
    // comparison is decided by the term's length alone.
    struct Case {
        std::string term;
        std::vector<std::string> words;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"zed", {"ze", "d"}, "ze d"},                      // 3 characters: no glued pair
        {"kabo", {"ka", "bo"}, "kabo"},                    // 4: pairs
        {"kabotek", {"kab", "ot", "ek"}, "kab ot ek"},      // 7: pairs, no triple
        {"kabotesk", {"kab", "ot", "esk"}, "kabotesk"},     // 8: triples
    };
    const double frame = 0.08;
    for (const auto& c : cases) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms = {CustomVocabularyTerm(c.term, std::nullopt, std::nullopt, std::nullopt, letterIds(c.term))};
        const auto rescorer = VocabularyRescorer::create(nullptr, vocabulary, {}, testing::letterTokenizer());
        std::string spoken;
        for (const auto& w : c.words) spoken += (spoken.empty() ? "" : " ") + w;
        // A similarity bar of 0.75 keeps the partial pairs of the longer terms out.
        const auto output = rescorer.ctcTokenRescore("unused", wordTokens(c.words, frame), spokenLetters(spoken), frame, 3.0f, 0.5, 0.75f);
        EXPECT_EQ(output.text, c.expected) << c.term;
    }
}

TEST(VocabularyRescorerTests, CreationLoadsTheTokenizerOfTheFolder) {
    testing::ScratchFolder folder;
    try {
        VocabularyRescorer::create(nullptr, {}, {}, std::optional<std::filesystem::path>(folder.path()));
        ADD_FAILURE() << "created without a tokenizer";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Case::tokenizerNotFound);
    }
    const auto ctc = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "vocabulary" / "ctc";
    const auto rescorer = VocabularyRescorer::create(nullptr, {}, {}, std::optional<std::filesystem::path>(ctc));
    ASSERT_TRUE(rescorer.ctcTokenizer);
    EXPECT_EQ(rescorer.ctcTokenizer->encode("New York"), letterIds("newyork"));
    EXPECT_FALSE(rescorer.useBKTree);
    EXPECT_EQ(rescorer.bkTreeMaxDistance, 3);
    // Without a folder, the default one in the model store.
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::string saved = data ? data : "";
    ::setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
    EXPECT_THROW(VocabularyRescorer::create(nullptr, {}, {}, std::optional<std::filesystem::path>()), CtcTokenizer::Error);
    std::filesystem::create_directories(CtcTokenizer::defaultModelDirectory());
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
        std::filesystem::copy_file(ctc / name, CtcTokenizer::defaultModelDirectory() / name);
    }
    const auto fromStore = VocabularyRescorer::create(nullptr, {}, {}, std::optional<std::filesystem::path>());
    if (data) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(fromStore.ctcTokenizer);
    EXPECT_EQ(fromStore.ctcTokenizer->encode("kube"), letterIds("kube"));
}

TEST(VocabularyRescorerTests, WithoutAHomeFolderCreationFailsWithTheTokenizersError) {
    // An account without a home: no HOME and no account entry (an unused user id, which only the
    // superuser can take on), in a child process so that nothing else is touched.
    if (::geteuid() != 0) GTEST_SKIP() << "taking on an unused user id needs the superuser";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("HOME");
        ::unsetenv("XDG_DATA_HOME");
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) ::_exit(2);
        try {
            VocabularyRescorer::create(nullptr, {}, {}, std::optional<std::filesystem::path>());
        } catch (const CtcTokenizer::Error& error) {
            ::_exit(error.kind() == CtcTokenizer::Error::Case::applicationSupportNotFound ? 0 : 4);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: created; 3: another error; 4: another case of the tokenizer's error";
}

}  // namespace
}  // namespace sonaric
