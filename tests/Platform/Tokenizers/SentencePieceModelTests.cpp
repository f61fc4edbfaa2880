// The SentencePiece model file reader: pieces and scores in id order, and damaged files refused
// with one error.

#include "Platform/Tokenizers/SentencePieceModel.hpp"
#include "Platform/Tokenizers/TokenizerError.hpp"
#include "tests/support/SentencePieceModelBytes.hpp"

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

using namespace testsupport;

const std::string kSpace = "\xE2\x96\x81";

std::string failure(const Bytes& data) {
    try {
        SentencePieceModel::read(data);
    } catch (const TokenizerError& error) {
        EXPECT_EQ(error.kind(), TokenizerError::Kind::invalidFile);
        return error.detail();
    }
    ADD_FAILURE() << "read without error";
    return {};
}

TEST(SentencePieceModelTests, ReadsPiecesScoresAndDefaults) {
    Bytes data = sentencePieceModel({{"a", -1.5f}, {kSpace + "b", -2.0f}});
    appendLengthField(data, 1, {});  // a piece with neither text nor score
    const auto pieces = SentencePieceModel::read(data);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text, "a");
    EXPECT_EQ(pieces[0].score, -1.5);
    EXPECT_EQ(pieces[1].text, kSpace + "b");
    EXPECT_EQ(pieces[1].score, -2.0);
    EXPECT_EQ(pieces[2].text, "");
    EXPECT_EQ(pieces[2].score, 0.0);
    EXPECT_TRUE(SentencePieceModel::read({}).empty());
}

TEST(SentencePieceModelTests, RefusesDamagedData) {
    const Bytes good = sentencePieceModel({{"ab", -1.0f}});
    Bytes truncated = good;
    truncated.resize(good.size() - 5);  // without the trailing settings and the last byte of the piece
    Bytes pieceOnePastEnd;
    appendVarint(pieceOnePastEnd, 1 << 3 | 2);
    appendVarint(pieceOnePastEnd, 3);
    pieceOnePastEnd.insert(pieceOnePastEnd.end(), {0x0A, 0x00});
    Bytes topLevelGroup = good;
    topLevelGroup.push_back(5 << 3 | 3);
    Bytes groupEndInsidePiece;
    appendLengthField(groupEndInsidePiece, 1, {0x0A, 0x01, 'a', 4 << 3 | 4});
    Bytes badUtf8;
    appendLengthField(badUtf8, 1, {0x0A, 0x02, 0xC3, 0x28});
    Bytes surrogate;
    appendLengthField(surrogate, 1, {0x0A, 0x03, 0xED, 0xA0, 0x80});
    Bytes overlongVarint(11, 0xFF);
    Bytes hugeLength;
    appendVarint(hugeLength, 1 << 3 | 2);
    appendVarint(hugeLength, ~0ull);
    Bytes cutVarint = {0x0A, 0x80};
    Bytes cutScore;
    appendLengthField(cutScore, 1, {2 << 3 | 5, 0x00, 0x00});
    // Well-formed groups (a start and its end) where the reader looks: before a piece, under the
    // pieces' own field number, and inside a piece.
    Bytes emptyGroupBeforePiece = {3 << 3 | 3, 3 << 3 | 4};
    appendLengthField(emptyGroupBeforePiece, 1, {0x0A, 0x01, 'a', 2 << 3 | 5, 0x00, 0x00, 0x00, 0x00});
    Bytes groupAsPiecesField = good;
    groupAsPiecesField.insert(groupAsPiecesField.end(), {1 << 3 | 3, 0x0A, 0x01, 'a', 1 << 3 | 4});
    Bytes groupInsidePiece;
    appendLengthField(groupInsidePiece, 1, {0x0A, 0x01, 'a', 7 << 3 | 3, 7 << 3 | 4});

    const std::string unreadable = "Invalid SentencePiece model data";
    const std::string notUtf8 = "Invalid UTF-8 in SentencePiece piece";
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {truncated, unreadable},    {pieceOnePastEnd, unreadable}, {topLevelGroup, unreadable}, {groupEndInsidePiece, unreadable},
        {badUtf8, notUtf8},         {surrogate, notUtf8},          {overlongVarint, unreadable}, {hugeLength, unreadable},
        {cutVarint, unreadable},    {cutScore, unreadable},       {emptyGroupBeforePiece, unreadable},
        {groupAsPiecesField, unreadable}, {groupInsidePiece, unreadable},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(failure(cases[i].first), cases[i].second) << "case " << i;

    // A group inside a message the reader does not read is that message's business.
    Bytes groupInsideSkippedMessage;
    appendLengthField(groupInsideSkippedMessage, 2, {4 << 3 | 3});
    EXPECT_NO_THROW(SentencePieceModel::read(groupInsideSkippedMessage));
}

}  // namespace
}  // namespace tokenizers
