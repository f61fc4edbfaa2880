#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/SentencePieceTokenizer.hpp"
#include "Platform/Tokenizers/UnigramSegmenter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tokenizers {
namespace {

/// ids: 0 <unk>, 1 ▁, 2 ▁ku, 3 be, 4 ▁kube, 5 ▁k, 6 u, 7 b, 8 e, 9 <0xC3>, 10 <0xA9>, 11 ▁new
nlohmann::json document(const nlohmann::json& normalizer, const nlohmann::json& preTokenizer, bool byteFallback) {
    nlohmann::json doc = nlohmann::json::parse(R"({"model": {"type": "Unigram", "unk_id": 0, "vocab": [
        ["<unk>", 0.0], ["\u2581", -2.0], ["\u2581ku", -3.0], ["be", -3.0], ["\u2581kube", -5.0], ["\u2581k", -1.0],
        ["u", -1.0], ["b", -1.0], ["e", -1.0], ["<0xC3>", -8.0], ["<0xA9>", -8.0], ["\u2581new", -2.0]]}})");
    doc["normalizer"] = normalizer;
    doc["pre_tokenizer"] = preTokenizer;
    doc["model"]["byte_fallback"] = byteFallback;
    return doc;
}

const nlohmann::json metaspace = {{"type", "Metaspace"}, {"replacement", "\xE2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}};
const nlohmann::json replaceAndPrepend = {
    {"type", "Sequence"},
    {"normalizers", {{{"type", "Prepend"}, {"prepend", "\xE2\x96\x81"}},
                     {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\xE2\x96\x81"}}}}};

TEST(SentencePieceTokenizerTests, UnigramTakesTheMostProbableSegmentationPerWord) {
    struct Case {
        nlohmann::json normalizer, pre;
        bool byteFallback;
        std::string text;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        // ▁kube (-5) beats ▁ku + be (-6) but loses to ▁k u b e (-4).
        {nullptr, metaspace, false, "kube", {5, 6, 7, 8}},
        {nullptr, metaspace, false, "new kube", {11, 5, 6, 7, 8}},
        {replaceAndPrepend, nullptr, false, "new kube", {11, 5, 6, 7, 8}},
        // "é" has no piece: two byte pieces with fallback, one unknown without.
        {nullptr, metaspace, true, "eé", {1, 8, 9, 10}},
        {nullptr, metaspace, false, "eé", {1, 8, 0}},
        // A run of unknown characters is one unknown token, or the bytes of the whole run.
        {nullptr, metaspace, false, "eéé", {1, 8, 0}},
        {nullptr, metaspace, true, "eéé", {1, 8, 9, 10, 9, 10}},
        {nullptr, metaspace, false, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentencePieceTokenizer(document(c.normalizer, c.pre, c.byteFallback)).encode(c.text), c.ids) << c.text;
    }
}

/// ids: 0 <unk>, 1 ▁, 2 k, 3 u, 4 b, 5 e, 6 ▁k, 7 ub, 8 ▁kub, 9 ▁kube, 10 <0xC3>, 11 <0xA9>
nlohmann::json bpeDocument(bool byteFallback, bool fuseUnknown) {
    nlohmann::json doc = nlohmann::json::parse(R"({"model": {"type": "BPE", "unk_token": "<unk>",
        "vocab": {"<unk>": 0, "\u2581": 1, "k": 2, "u": 3, "b": 4, "e": 5, "\u2581k": 6, "ub": 7, "\u2581kub": 8,
                  "\u2581kube": 9, "<0xC3>": 10, "<0xA9>": 11},
        "merges": [["u", "b"], "\u2581 k", ["\u2581k", "ub"], ["\u2581kub", "e"]]}})");
    doc["model"]["byte_fallback"] = byteFallback;
    doc["model"]["fuse_unk"] = fuseUnknown;
    doc["normalizer"] = replaceAndPrepend;
    return doc;
}

TEST(SentencePieceTokenizerTests, BpeMergesByRankWithByteFallbackOrUnknowns) {
    struct Case {
        bool byteFallback, fuseUnknown;
        std::string text;
        std::vector<std::int32_t> ids;
    };
    const std::vector<Case> cases = {
        {false, false, "kube", {9}},
        {false, false, "kub kube", {8, 9}},
        // No merge joins "b" or "e": they stay single pieces after "▁k".
        {false, false, "kbe", {6, 4, 5}},
        {true, false, "ké", {6, 10, 11}},
        {false, false, "kéé", {6, 0, 0}},
        {false, true, "kéé", {6, 0}},
        {false, true, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SentencePieceTokenizer(bpeDocument(c.byteFallback, c.fuseUnknown)).encode(c.text), c.ids) << c.text;
    }
}

/// Tokenizers trained by spm_train and converted by tools/vocabulary-fixtures, with the ids that
/// transformers.js gives for the same files.
TEST(SentencePieceTokenizerTests, FixtureIdsEqualAnIndependentImplementation) {
    const auto folder = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "tokenizers" / "sentencepiece";
    std::ifstream stream(folder / "reference.json");
    const auto reference = nlohmann::json::parse(stream);
    ASSERT_EQ(reference.size(), 3u);
    for (const auto& [model, cases] : reference.items()) {
        const auto tokenizer = SentencePieceTokenizer::load(folder / model / "tokenizer.json");
        ASSERT_GE(cases.size(), 10u);
        for (const auto& c : cases) {
            EXPECT_EQ(tokenizer->encode(c.at("text").get<std::string>()), c.at("ids").get<std::vector<std::int32_t>>())
                << model << ": " << c.at("text");
        }
    }
}

// Where two segmentations of a word tie in exact arithmetic, the rounding of the path sums decides.
// A tokenizer.json unigram model sums in 64 bits, as its reference (transformers.js, which gives
// the first column) does; the same pieces summed in 32 bits, as SentencePiece model files are,
// split the other way.
TEST(SentencePieceTokenizerTests, UnigramTiesFollowTheArithmeticOfTheModelFormat) {
    const auto folder = std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "tokenizers" / "sentencepiece" / "unigram";
    const auto tokenizer = SentencePieceTokenizer::load(folder / "tokenizer.json");
    std::vector<UnigramSegmenter::Piece> pieces;
    const auto document = nlohmann::json::parse(std::ifstream(folder / "tokenizer.json"));
    for (const auto& entry : document.at("model").at("vocab")) {
        pieces.push_back({entry.at(0).get<std::string>(), entry.at(1).get<double>()});
    }
    const UnigramSegmenter single(pieces, UnigramSegmenter::Arithmetic::single);
    struct Case {
        std::string word;
        std::vector<std::int32_t> wide;
        std::vector<std::int32_t> narrow;
    };
    const std::vector<Case> cases = {
        {"iniyeee", {3, 24, 27, 6, 7, 103}, {3, 24, 27, 6, 103, 7}},
        {"dulueee", {101, 39, 9, 7, 103}, {101, 39, 9, 103, 7}},
        {"eelllo", {3, 103, 12, 68, 15}, {3, 103, 68, 12, 15}},
        {"eellltaq", {3, 103, 12, 68, 58, 136}, {3, 103, 68, 12, 58, 136}},
        {"hoeeeter", {3, 137, 15, 7, 103, 30}, {3, 137, 15, 103, 7, 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->encode(c.word), c.wide) << c.word;
        std::vector<std::int32_t> ids;
        for (const auto& span : single.segment("\xE2\x96\x81" + c.word, std::nullopt).value()) ids.push_back(span.id);
        EXPECT_EQ(ids, c.narrow) << c.word;
    }
}

TEST(SentencePieceTokenizerTests, UnknownComponentsAreLoadErrors) {
    auto with = [](nlohmann::json doc, const std::string& key, const nlohmann::json& value) {
        doc[key] = value;
        return doc;
    };
    auto bpeWith = [&](const std::string& key, const nlohmann::json& value) {
        auto doc = bpeDocument(false, false);
        doc["model"][key] = value;
        return doc;
    };
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {document({{"type", "NFKC"}}, nullptr, false), "normalizer type \"NFKC\""},
        {document({{"type", "Precompiled"}, {"precompiled_charsmap", "AA=="}}, nullptr, false), "normalizer type \"Precompiled\""},
        {document({{"type", "Replace"}, {"pattern", {{"Regex", " +"}}}, {"content", " "}}, nullptr, false), "Replace normalizer with a regex"},
        {document(nullptr, {{"type", "Whitespace"}}, false), "pre_tokenizer type \"Whitespace\""},
        {with(document(nullptr, metaspace, false), "decoder", {{"type", "WordPiece"}}), "decoder type \"WordPiece\""},
        {with(document(nullptr, metaspace, false), "post_processor", {{"type", "BertProcessing"}}), "post_processor type \"BertProcessing\""},
        {bpeWith("continuing_subword_prefix", "##"), "BPE with continuing_subword_prefix"},
        {bpeWith("dropout", 0.1), "BPE with dropout"},
        {nlohmann::json{{"model", {{"type", "WordLevel"}}}}, "model type other than Unigram or SentencePiece-style BPE"},
    };
    for (const auto& [bad, detail] : cases) {
        try {
            SentencePieceTokenizer tokenizer(bad);
            ADD_FAILURE() << "accepted " << detail;
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::unsupported);
            EXPECT_EQ(e.detail(), detail);
        }
    }
    // A merge whose pieces are missing is a damaged file, not an unsupported one.
    auto damaged = bpeDocument(false, false);
    damaged["model"]["merges"].push_back({"q", "z"});
    EXPECT_THROW(SentencePieceTokenizer{damaged}, TokenizerError);
    // The byte-level reader's files are not SentencePiece-style.
    EXPECT_FALSE(SentencePieceTokenizer::isSentencePiece(
        {{"model", {{"type", "BPE"}}}, {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", {{{"type", "ByteLevel"}}}}}}}));
    EXPECT_TRUE(SentencePieceTokenizer::isSentencePiece(bpeDocument(true, true)));
    EXPECT_THROW(SentencePieceTokenizer::load("/nonexistent/tokenizer.json"), TokenizerError);
}

// Vocabularies that would encode silently wrong (unknown characters vanishing, ids outside the
// model's rows or shared by two pieces) or slowly (a piece every position tries every length of)
// are damaged files, named with the value.
TEST(SentencePieceTokenizerTests, DamagedVocabulariesAreLoadErrorsNamingTheValue) {
    auto unigram = [](const std::function<void(nlohmann::json&)>& change) {
        auto doc = document(nullptr, metaspace, false);
        change(doc["model"]);
        return doc;
    };
    auto bpe = [](const std::function<void(nlohmann::json&)>& change) {
        auto doc = bpeDocument(false, false);
        change(doc["model"]);
        return doc;
    };
    const std::string longPiece(65, 'a');
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {unigram([](auto& m) { m["unk_id"] = -7; }), "unk_id -7 outside the vocabulary of 12 pieces"},
        {unigram([](auto& m) { m["unk_id"] = 12; }), "unk_id 12 outside the vocabulary of 12 pieces"},
        {unigram([](auto& m) { m["vocab"].push_back({"u", -4.0}); }), "piece \"u\" appears twice in the vocabulary"},
        {unigram([&](auto& m) { m["vocab"].push_back({longPiece, -4.0}); }),
         "piece \"" + std::string(32, 'a') + "\xE2\x80\xA6\" of 65 characters, more than the 64 allowed"},
        {bpe([](auto& m) { m["vocab"]["k"] = -3; }), "piece \"k\" has the id -3, outside the vocabulary of 12 pieces"},
        {bpe([](auto& m) { m["vocab"]["k"] = 2147483647; }), "piece \"k\" has the id 2147483647, outside the vocabulary of 12 pieces"},
        {bpe([](auto& m) { m["vocab"]["u"] = 2; }), "the id 2 is given to two pieces"},
    };
    for (const auto& [bad, detail] : cases) {
        try {
            SentencePieceTokenizer tokenizer(bad);
            ADD_FAILURE() << "accepted " << detail;
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidFile);
            EXPECT_EQ(e.detail(), detail);
        }
    }
    // Loaded from a file, the error names the file.
    const auto file = std::filesystem::temp_directory_path() / ("sp-damaged-" + std::to_string(::getpid()) + ".json");
    std::ofstream(file) << cases.front().first.dump();
    try {
        SentencePieceTokenizer::load(file);
        ADD_FAILURE() << "accepted unk_id -7";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.detail(), file.string() + ": unk_id -7 outside the vocabulary of 12 pieces");
    }
    std::filesystem::remove(file);
}

// A Replace whose content is much longer than its pattern multiplies the text; past eight times
// the input (plus a little) encoding refuses instead of building gigabytes.
TEST(SentencePieceTokenizerTests, AReplaceNormaliserMayNotBlowUpTheText) {
    const nlohmann::json grow = {{"type", "Replace"}, {"pattern", {{"String", "e"}}}, {"content", std::string(100, 'e')}};
    const SentencePieceTokenizer tokenizer(document(grow, metaspace, false));
    EXPECT_FALSE(tokenizer.encode("be").empty());  // 100 bytes from 2: within the slack
    try {
        (void)tokenizer.encode(std::string(20000, 'e'));
        ADD_FAILURE() << "a 2 MB text was built";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidFile);
        EXPECT_EQ(e.detail(), "a Replace normaliser (\"e\" to 100 bytes) grows the text beyond 8 times its length");
    }
}

}  // namespace
}  // namespace tokenizers
