#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Sonaric/TTS/SentencePieceTokenizer.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

using sonaric::SentencePieceTokenizer;
using testsupport::Bytes;

namespace {

Bytes model(const std::vector<std::pair<std::string, float>>& pieces) { return testsupport::sentencePieceModel(pieces); }

const std::string kSpace = "\xE2\x96\x81";

std::vector<std::pair<std::string, std::vector<int>>> casesOf(const nlohmann::json& reference) {
    std::vector<std::pair<std::string, std::vector<int>>> cases;
    for (const auto& entry : reference["cases"]) cases.emplace_back(entry["text"].get<std::string>(), entry["ids"].get<std::vector<int>>());
    return cases;
}

}  // namespace

TEST(SentencePieceTokenizerTests, BuildsLookupWithLaterDuplicateWinning) {
    const SentencePieceTokenizer tokenizer(model({{"ab", -1.0f}, {"x", -1.0f}, {"ab", -3.0f}, {kSpace + "abc", -1.0f}}));
    EXPECT_EQ(tokenizer.segmenter().vocabulary().id("ab"), 2);
    EXPECT_EQ(tokenizer.segmenter().longestPiece(), 4u);
    const SentencePieceTokenizer empty(Bytes{});
    EXPECT_EQ(empty.segmenter().pieceCount(), 0u);
    EXPECT_TRUE(empty.encode("anything").empty());
}

TEST(SentencePieceTokenizerTests, SegmentsWithViterbiTieBreaksAndFallback) {
    // ids:                       0            1          2          3           4           5            6
    const SentencePieceTokenizer tokenizer(
        model({{kSpace, -1.0f}, {"a", -1.0f}, {"b", -1.0f}, {"ab", -2.0f}, {kSpace + "a", -5.0f}, {"c", -1.0f}, {"bc", -1.0f}}));
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"", {}},
        {" ", {0, 0}},                  // two U+2581 scalars
        {"a b", {0, 1, 0, 2}},          // U+2581 a U+2581 b
        {"ab", {0, 3}},                 // "ab" (-2) ties "a"+"b" (-2): the longer last piece wins
        {"abc", {0, 1, 6}},             // "a"+"bc" (-2) beats "ab"+"c" (-3)
        {"a\tb", {0, 1, 2}},            // no segmentation covers the tab: one id per covered scalar
        {"ab\xC3\xA9", {0, 1, 2}},      // "ab" is not used by the fallback; the e-acute is dropped
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(tokenizer.encode(text), ids) << text;
}

TEST(SentencePieceTokenizerTests, MatchesSentencePieceEncoderOnPlainText) {
    const std::string folder = std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/";
    std::ifstream file(folder + "tokenizer.model", std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const SentencePieceTokenizer tokenizer(bytes);
    const auto reference = nlohmann::json::parse(std::ifstream(folder + "tokenizer_reference.json"));
    ASSERT_GE(reference["cases"].size(), 5u);
    for (const auto& entry : reference["cases"]) {
        EXPECT_EQ(tokenizer.encode(entry["text"].get<std::string>()), entry["ids"].get<std::vector<int>>()) << entry["text"];
    }
}

// Texts with two segmentations that tie in exact arithmetic: the model file keeps 32-bit scores and
// its encoder sums them in 32 bits, whose rounding picks these ids (64-bit sums pick the others).
TEST(SentencePieceTokenizerTests, TiesAreBrokenBy32BitSums) {
    const std::string folder = std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/";
    std::ifstream file(folder + "tokenizer.model", std::ios::binary);
    const SentencePieceTokenizer tokenizer(Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"blll", {32, 39, 18}},                  // 64 bits: 32 18 39
        {"nd000", {3, 102, 144, 63}},            // 64 bits: 3 102 63 144
        {"'000", {3, 143, 144, 63}},             // 64 bits: 3 143 63 144
        {"; qui000", {3, 134, 122, 144, 63}},    // 64 bits: 3 134 122 63 144
        {"se000 L 00 et liinle", {150, 144, 63, 3, 140, 3, 144, 3, 151, 3, 156, 100, 48}},
    };
    for (const auto& [text, ids] : cases) EXPECT_EQ(tokenizer.encode(text), ids) << text;
}

// The segmentation the synthesis tokenizer gave before it ran on the shared unigram segmenter,
// recorded by tools/sentencepiece-run/record-reference.py on the synthesis fixture texts and
// seeded random texts.
TEST(SentencePieceTokenizerTests, KeepsTheRecordedSegmentations) {
    const std::string folder = std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/";
    std::ifstream file(folder + "tokenizer.model", std::ios::binary);
    const SentencePieceTokenizer tokenizer(Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()));
    const auto cases = casesOf(nlohmann::json::parse(std::ifstream(folder + "segmenter_reference.json")));
    ASSERT_GE(cases.size(), 200u);
    for (const auto& [text, ids] : cases) EXPECT_EQ(tokenizer.encode(text), ids) << text;
}
