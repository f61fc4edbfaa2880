#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"
#include "VocabularyTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sonaric {
namespace {

using Warnings = std::vector<std::string>;
const std::string controls = "contains control characters";
const std::string diacritics = "contains diacritics - consider adding ASCII alias";
const std::string numbers = "contains numbers";
const std::string unusual = "contains unusual characters";

TEST(ContextBiasingConstantsTests, VocabularySizeChoosesThresholdAndBoost) {
    using Config = ContextBiasingConstants::VocabSizeConfig;
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(0), (Config{0.5f, 3.0f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(10), (Config{0.5f, 3.0f}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(11), (Config{0.6f, 2.5f}));
}

TEST(CustomVocabularyContextTests, SanitisingDrawsTheWarningsOfEachCheck) {
    struct Case {
        std::string text;
        std::string sanitised;
        Warnings warnings;
    };
    const std::vector<Case> cases = {
        {"Jean-Luc O'Brien", "Jean-Luc O'Brien", {}},
        {"Crème", "Crème", {diacritics}},
        {"R2D2", "R2D2", {numbers, unusual}},
        {"AT&T", "AT&T", {unusual}},
        {"foo\tbar", "foobar", {controls}},
        // With a control character present, no-break spaces go too; without, they stay.
        {"a\xC2\xA0" "b\tc", "abc", {controls}},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b", {}},
        {"   ", "   ", {}},
        {"\t", "", {controls}},
        // A format character that is not white space stays, with its warning.
        {"ab\xE2\x80\x8D" "c d", "ab\xE2\x80\x8D" "c d", {controls, unusual}},
    };
    for (const auto& c : cases) {
        const auto [sanitised, warnings] = CustomVocabularyContext::sanitizeTerm(c.text);
        EXPECT_EQ(sanitised, c.sanitised) << c.text;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

TEST(CustomVocabularyContextTests, JsonFormKeepsSanitisedTermsAndTuningValues) {
    testing::ScratchFolder folder;
    const auto file = folder.write("vocab.json", R"({
        "terms": [
            {"text": "Kubernetes", "weight": 2.5, "aliases": ["k8s", "\t", "kube"], "tokenIds": [1, 2], "ctcTokenIds": [3]},
            {"text": "foo\tbar"},
            {"text": "\t"},
            {"text": "Kubernetes", "aliases": ["\t"]}
        ],
        "minTermLength": 5, "ignored": true})");
    const auto context = CustomVocabularyContext::load(file);
    ASSERT_EQ(context.terms.size(), 3u);
    EXPECT_EQ(context.terms[0],
              CustomVocabularyTerm("Kubernetes", 2.5f, std::vector<std::string>{"k8s", "kube"}, std::vector<int>{1, 2},
                                   std::vector<int>{3}));
    EXPECT_EQ(context.terms[0].textLowercased, "kubernetes");
    EXPECT_EQ(context.terms[1], CustomVocabularyTerm("foobar"));
    EXPECT_FALSE(context.terms[1].weight.has_value());
    EXPECT_FALSE(context.terms[2].aliases.has_value());
    EXPECT_EQ(context.minTermLength, 5);
    EXPECT_EQ(context.alpha, ContextBiasingConstants::defaultAlpha);
    EXPECT_EQ(context.minCtcScore, ContextBiasingConstants::defaultMinVocabCtcScore);
    EXPECT_EQ(context.minSimilarity, ContextBiasingConstants::defaultMinSimilarity);
    EXPECT_EQ(context.minCombinedConfidence, ContextBiasingConstants::defaultMinCombinedConfidence);
}

TEST(CustomVocabularyContextTests, JsonFormFailsOnBadDocuments) {
    testing::ScratchFolder folder;
    const std::vector<std::string> documents = {
        "{\"terms\": [", "{}", "{\"terms\": [{\"weight\": 1}]}", "{\"terms\": [{\"text\": 5}]}",
        "{\"terms\": [], \"alpha\": \"x\"}"};
    for (const auto& document : documents) {
        EXPECT_THROW(CustomVocabularyContext::load(folder.write("bad.json", document)), nlohmann::json::exception) << document;
    }
    EXPECT_THROW(CustomVocabularyContext::load(folder.path() / "missing.json"), std::runtime_error);
    EXPECT_TRUE(CustomVocabularyContext::load(folder.write("empty.json", "{\"terms\": []}")).terms.empty());
}

TEST(CustomVocabularyContextTests, TermWritesItsKeysInOrderWithoutDerivedText) {
    const nlohmann::ordered_json json = CustomVocabularyTerm("Ab", 1.5f, std::vector<std::string>{"x"}, std::nullopt,
                                                             std::vector<int>{4});
    EXPECT_EQ(json.dump(), R"({"text":"Ab","weight":1.5,"aliases":["x"],"ctcTokenIds":[4]})");
}

TEST(CustomVocabularyContextTests, SimpleFormReadsTermsAliasesAndComments) {
    testing::ScratchFolder folder;
    const std::string lines[] = {"Kubernetes: k8s, kube", "Grafana:", "Loki: , ,", ": kube", "a:b:c", "  # note",
                                 "", "    ", "term # note", "Zoë\tTrain"};
    std::string lf, crlf;
    for (const auto& line : lines) {
        lf += line + "\n";
        crlf += line + "\r\n";
    }
    // Every other newline character separates lines too.
    const std::string mixed = "Alpha\x0B" "Beta\x0C" "Gamma\r" "Delta\xC2\x85" "Eps\xE2\x80\xA8" "Zeta\xE2\x80\xA9" "Eta";
    const auto fromLf = CustomVocabularyContext::loadFromSimpleFormat(folder.write("lf.txt", lf));
    const auto fromCrlf = CustomVocabularyContext::loadFromSimpleFormat(folder.write("crlf.txt", crlf));
    using Aliases = std::vector<std::string>;
    const std::vector<CustomVocabularyTerm> expected = {
        CustomVocabularyTerm("Kubernetes", 10.0f, Aliases{"k8s", "kube"}),
        CustomVocabularyTerm("Grafana", 10.0f),
        CustomVocabularyTerm("Loki", 10.0f),
        CustomVocabularyTerm("a", 10.0f, Aliases{"b:c"}),
        CustomVocabularyTerm("term # note", 10.0f),
        CustomVocabularyTerm("ZoëTrain", 10.0f),
    };
    EXPECT_EQ(fromLf.terms, expected);
    EXPECT_EQ(fromCrlf.terms, expected);
    EXPECT_EQ(fromLf.minTermLength, 3);
    EXPECT_EQ(CustomVocabularyContext::loadFromSimpleFormat(folder.write("mixed.txt", mixed)).terms.size(), 7u);
}

TEST(CustomVocabularyContextTests, SimpleFormRejectsUnreadableAndNonUtf8Files) {
    testing::ScratchFolder folder;
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder.write("latin1.txt", "Cr\xE8me\n")), std::runtime_error);
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(folder.path() / "missing.txt"), std::runtime_error);
    EXPECT_TRUE(CustomVocabularyContext::loadFromSimpleFormat(folder.write("empty.txt", "")).terms.empty());
}

}  // namespace
}  // namespace sonaric
