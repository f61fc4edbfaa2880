#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

using sonaric::SentencePieceProto;
using sonaric::SentencePieceTokenizer;
using Bytes = std::vector<std::uint8_t>;
using Case = SentencePieceProto::ParseError::Case;

namespace {

void appendVarint(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void appendLengthField(Bytes& out, int field, const Bytes& body) {
    appendVarint(out, static_cast<std::uint64_t>(field) << 3 | 2);
    appendVarint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

Bytes pieceMessage(const std::string& text, float score) {
    Bytes body;
    appendLengthField(body, 1, Bytes(text.begin(), text.end()));
    body.push_back(2 << 3 | 5);
    std::uint8_t raw[4];
    std::memcpy(raw, &score, 4);
    body.insert(body.end(), raw, raw + 4);
    body.push_back(3 << 3 | 0);  // the piece type, read and discarded
    body.push_back(1);
    return body;
}

Bytes model(const std::vector<std::pair<std::string, float>>& pieces) {
    Bytes out;
    for (const auto& [text, score] : pieces) appendLengthField(out, 1, pieceMessage(text, score));
    appendLengthField(out, 2, {0x08, 0x01});  // trainer settings, skipped whole
    return out;
}

Case parseFailure(const Bytes& data) {
    try {
        SentencePieceProto::parseModel(data);
    } catch (const SentencePieceProto::ParseError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "parsed without error";
    return Case::invalidData;
}

const std::string kSpace = "\xE2\x96\x81";

}  // namespace

TEST(SentencePieceProtoTests, ReadsPiecesScoresAndDefaults) {
    Bytes data = model({{"a", -1.5f}, {kSpace + "b", -2.0f}});
    appendLengthField(data, 1, {});  // a piece with neither text nor score
    const auto pieces = SentencePieceProto::parseModel(data);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (SentencePieceProto::Piece{"a", -1.5f}));
    EXPECT_EQ(pieces[1], (SentencePieceProto::Piece{kSpace + "b", -2.0f}));
    EXPECT_EQ(pieces[2], (SentencePieceProto::Piece{"", 0.0f}));
    EXPECT_TRUE(SentencePieceProto::parseModel({}).empty());
}

TEST(SentencePieceProtoTests, ReportsMalformedData) {
    const Bytes good = model({{"ab", -1.0f}});
    Bytes truncated = good;
    truncated.resize(good.size() - 5);  // without the trailing settings and the last byte of the piece
    Bytes pieceOnePastEnd;
    appendVarint(pieceOnePastEnd, 1 << 3 | 2);
    appendVarint(pieceOnePastEnd, 3);
    pieceOnePastEnd.insert(pieceOnePastEnd.end(), {0x0A, 0x00});
    Bytes topLevelGroup = good;
    topLevelGroup.push_back(5 << 3 | 3);
    Bytes groupInsidePiece;
    appendLengthField(groupInsidePiece, 1, {0x0A, 0x01, 'a', 4 << 3 | 4});
    Bytes groupInsideSkippedMessage;
    appendLengthField(groupInsideSkippedMessage, 2, {4 << 3 | 3});
    Bytes badUtf8;
    appendLengthField(badUtf8, 1, {0x0A, 0x02, 0xC3, 0x28});
    Bytes overlongVarint(11, 0xFF);
    Bytes hugeLength;
    appendVarint(hugeLength, 1 << 3 | 2);
    appendVarint(hugeLength, ~0ull);
    Bytes cutVarint = {0x0A, 0x80};
    Bytes cutScore;
    appendLengthField(cutScore, 1, {2 << 3 | 5, 0x00, 0x00});

    const std::vector<std::pair<Bytes, Case>> cases = {
        {truncated, Case::unexpectedEnd},      {pieceOnePastEnd, Case::unexpectedEnd}, {topLevelGroup, Case::invalidData},
        {groupInsidePiece, Case::invalidData}, {badUtf8, Case::invalidUtf8},           {overlongVarint, Case::invalidData},
        {hugeLength, Case::unexpectedEnd},     {cutVarint, Case::unexpectedEnd},       {cutScore, Case::unexpectedEnd},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parseFailure(cases[i].first), cases[i].second) << "case " << i;
    EXPECT_NO_THROW(SentencePieceProto::parseModel(groupInsideSkippedMessage));
}

TEST(SentencePieceProtoTests, VarintTenthByteCarriesBitSixtyThree) {
    const Bytes data = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    std::size_t position = 0;
    EXPECT_EQ(SentencePieceProto::readVarint(data, data.size(), position), 1ull << 63);
    EXPECT_EQ(position, 10u);
    position = 0;
    EXPECT_THROW(SentencePieceProto::readVarint(data, 5, position), SentencePieceProto::ParseError);
}

TEST(SentencePieceTokenizerTests, BuildsLookupWithLaterDuplicateWinning) {
    const SentencePieceTokenizer tokenizer(model({{"ab", -1.0f}, {"x", -1.0f}, {"ab", -3.0f}, {kSpace + "abc", -1.0f}}));
    EXPECT_EQ(tokenizer.pieceToId().at("ab"), 2);
    EXPECT_EQ(tokenizer.maxPieceLength(), 4);
    const SentencePieceTokenizer empty(Bytes{});
    EXPECT_TRUE(empty.pieces().empty());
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
