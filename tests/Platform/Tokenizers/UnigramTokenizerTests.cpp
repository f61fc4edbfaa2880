#include "Platform/Tokenizers/TokenizerError.hpp"
#include "Platform/Tokenizers/UnigramTokenizer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

TEST(UnigramTokenizerTests, MostProbableSegmentationPerWord) {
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
        {nullptr, metaspace, false, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnigramTokenizer(document(c.normalizer, c.pre, c.byteFallback)).encode(c.text), c.ids) << c.text;
    }
}

TEST(UnigramTokenizerTests, UnknownComponentsAreLoadErrors) {
    for (const auto& bad : {document({{"type", "NFKC"}}, nullptr, false), document(nullptr, {{"type", "ByteLevel"}}, false)}) {
        try {
            UnigramTokenizer tokenizer(bad);
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::unsupported);
        }
    }
    EXPECT_FALSE(UnigramTokenizer::isUnigram({{"model", {{"type", "BPE"}}}}));
    EXPECT_THROW(UnigramTokenizer::load("/nonexistent/tokenizer.json"), TokenizerError);
}

}  // namespace
}  // namespace tokenizers
