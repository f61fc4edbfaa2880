#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"
#include "VocabularyTestSupport.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/JsonReadingError.hpp"
#include "Platform/Foundation/LogSink.hpp"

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

// Both forms: the JSON form warns of questionable terms and keeps them, the simple form skips
// terms that are too long.
TEST(CustomVocabularyContextTests, BothFormsLogTheFirstTermWarningsAndCountTheRest) {
    constexpr std::size_t shown = CustomVocabularyContext::maxTermWarnings;
    const std::string tooLong = "is longer than " + std::to_string(CustomVocabularyContext::maxTermCharacters) +
                                " characters, skipping";
    const std::string longTerm(CustomVocabularyContext::maxTermCharacters + 1, 'x');
    for (const bool json : {true, false}) {
        for (const std::size_t warned : {shown, shown + 5}) {
            SCOPED_TRACE((json ? "JSON, " : "simple, ") + std::to_string(warned));
            testing::ScratchFolder folder;
            nlohmann::json terms = nlohmann::json::array();
            std::string lines = "Kubernetes\n";
            for (std::size_t n = 0; n < warned; ++n) {
                terms.push_back({{"text", "R" + std::to_string(n)}});
                lines += std::to_string(n) + longTerm + "\n";
            }
            terms.push_back({{"text", "Kubernetes"}});
            const auto file = json ? folder.write("vocab.json", nlohmann::json{{"terms", terms}}.dump())
                                   : folder.write("vocab.txt", lines);
            std::vector<std::string> logged;
            const auto previous = foundation::LogSink::setWriter(
                [&](foundation::LogSink::Type, const std::string&, const std::string& category, const std::string& message) {
                    if (category == "CustomVocabulary") logged.push_back(message);
                });
            const auto context = json ? CustomVocabularyContext::load(file) : CustomVocabularyContext::loadFromSimpleFormat(file);
            foundation::LogSink::setWriter(previous);

            EXPECT_EQ(context.terms.size(), json ? warned + 1 : 1);
            ASSERT_EQ(logged.size(), warned == shown ? shown : shown + 1);
            const auto warning = [&](std::size_t n) {
                return json ? "Term 'R" + std::to_string(n) + "': " + numbers + ", " + unusual
                            : "Term '" + foundation::JsonReading::cut(std::to_string(n) + longTerm, 200) + "' " + tooLong;
            };
            EXPECT_EQ(logged.front(), warning(0));
            EXPECT_EQ(logged[shown - 1], warning(shown - 1));
            if (warned > shown) EXPECT_EQ(logged.back(), "5 more warnings about terms of " + file.string() + " not shown");
        }
    }
}

TEST(CustomVocabularyContextTests, JsonFormFailsOnBadDocuments) {
    testing::ScratchFolder folder;
    // Every value of the wrong JSON type fails the load, naming the file; nothing is cut or
    // widened to fit.
    const std::vector<std::string> documents = {
        "{\"terms\": [", "{}", "[]", "{\"terms\": [{\"weight\": 1}]}", "{\"terms\": [{\"text\": 5}]}",
        "{\"terms\": [], \"alpha\": \"x\"}", "{\"terms\": null}", "{\"terms\": {\"a\": {\"text\": \"Kubernetes\"}}}",
        "{\"terms\": [\"Kubernetes\"]}", "{\"terms\": [], \"minTermLength\": 5.7}",
        "{\"terms\": [{\"text\": \"a\", \"tokenIds\": [1.9]}]}", "{\"terms\": [{\"text\": \"a\", \"ctcTokenIds\": [2.5]}]}",
        "{\"terms\": [{\"text\": \"a\", \"ctcTokenIds\": 3}]}", "{\"terms\": [{\"text\": \"a\", \"weight\": 1e50}]}",
        "{\"terms\": [], \"alpha\": 1e39}", "{\"terms\": [], \"minTermLength\": 3000000000}",
        "{\"terms\": [{\"text\": \"a\", \"aliases\": [\"b\", 3]}]}", "{\"terms\": [{\"text\": \"a\", \"ctcTokenIds\": [-5]}]}"};
    for (const auto& document : documents) {
        const auto file = folder.write("bad.json", document);
        try {
            CustomVocabularyContext::load(file);
            ADD_FAILURE() << "accepted " << document;
        } catch (const foundation::JsonReadingError& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
            // Only the first document is no JSON at all; the others hold the wrong things.
            const auto expected = &document == &documents.front() ? foundation::JsonReadingError::Case::notJson
                                                                   : foundation::JsonReadingError::Case::invalidContent;
            EXPECT_EQ(e.errorCase(), expected) << document;
        }
    }
    EXPECT_THROW(CustomVocabularyContext::load(folder.path() / "missing.json"), std::runtime_error);
    EXPECT_TRUE(CustomVocabularyContext::load(folder.write("empty.json", "{\"terms\": []}")).terms.empty());
    // Null stands for an absent optional value; a whole number written with a point is whole.
    const auto context = CustomVocabularyContext::load(folder.write("nulls.json", R"({"terms": [{"text": "Kube", "weight": null,
        "aliases": null, "tokenIds": null, "ctcTokenIds": [-1, 4.0]}], "alpha": null, "minTermLength": 5.0})"));
    ASSERT_EQ(context.terms.size(), 1u);
    EXPECT_EQ(context.terms[0], CustomVocabularyTerm("Kube", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{-1, 4}));
    EXPECT_EQ(context.alpha, ContextBiasingConstants::defaultAlpha);
    EXPECT_EQ(context.minTermLength, 5);
}

TEST(CustomVocabularyContextTests, OverlongTermsAndAliasesAreSkipped) {
    // A term is a word or a phrase: one of 80,000 characters is a damaged file, and would cost a
    // tokenizer and every edit distance time out of all proportion.
    testing::ScratchFolder folder;
    const std::string longest(CustomVocabularyContext::maxTermCharacters, 'k');
    const std::string overlong(80000, 'k');
    const auto json = CustomVocabularyContext::load(folder.write("long.json", "{\"terms\": [{\"text\": \"" + overlong +
                                                                                  "\"}, {\"text\": \"" + longest +
                                                                                  "\", \"aliases\": [\"" + overlong + "\", \"kube\"]}]}"));
    ASSERT_EQ(json.terms.size(), 1u);
    EXPECT_EQ(json.terms[0].text, longest);
    EXPECT_EQ(json.terms[0].aliases, std::vector<std::string>{"kube"});
    // The length counts after sanitising: tabs between the letters go (a control is present), a
    // run of NULs stays.
    const auto simple = CustomVocabularyContext::loadFromSimpleFormat(
        folder.write("long.txt", overlong + "\n" + longest + "k\nKubernetes: " + overlong + ", kube\n" + "Lo" +
                                     std::string(80000, '\t') + "ki\n" + longest + std::string(80000, '\0') + "\n"));
    ASSERT_EQ(simple.terms.size(), 2u);
    EXPECT_EQ(simple.terms[0].text, "Kubernetes");
    EXPECT_EQ(simple.terms[0].aliases, std::vector<std::string>{"kube"});
    EXPECT_EQ(simple.terms[1].text, "Loki");
}

TEST(CustomVocabularyContextTests, CtcTokenIdsOutsideTheCtcVocabularyAreRefused) {
    for (const int id : {1024, 99999, 2147483647, -5}) {
        CustomVocabularyContext vocabulary;
        vocabulary.terms.emplace_back("Kube", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{1, id});
        try {
            vocabulary.checkCtcTokenIds(1024, "vocab.json");
            ADD_FAILURE() << "accepted " << id;
        } catch (const std::invalid_argument& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("vocab.json"), std::string::npos) << message;
            EXPECT_NE(message.find(std::to_string(id)), std::string::npos) << message;
        }
    }
    CustomVocabularyContext fine;
    fine.terms.emplace_back("Kube", std::nullopt, std::nullopt, std::vector<int>{99999}, std::vector<int>{0, -1, 1023});
    fine.terms.emplace_back("tokenless");
    EXPECT_NO_THROW(fine.checkCtcTokenIds(1024, "vocab.json"));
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
