// Word pieces by id: decoding ids to text, and ids of pieces.

#include "Platform/Tokenizers/PieceVocabulary.hpp"

#include <gtest/gtest.h>

namespace tokenizers {
namespace {

const std::string kMark(PieceVocabulary::wordMarker);

TEST(PieceVocabularyTests, DecodesKnownIdsWithWordMarksAsSpacesTrimmed) {
    const PieceVocabulary vocabulary(PieceVocabulary::Pieces{
        {0, kMark + "Hel"}, {1, "lo"}, {2, kMark + "world"}, {5, ""}, {7, "\t"}, {9, kMark}});
    const std::vector<std::pair<std::vector<int>, std::string>> cases = {
        {{}, ""},
        {{0, 1, 2}, "Hello world"},
        {{0, 3, 1, 5, 2}, "Hello world"},  // 3 is unknown, 5 is empty
        {{9, 7, 0, 1, 9, 7}, "Hello"},     // spaces and tabs trimmed from both ends
        {{9, 9}, ""},
        {{1, 9, 9, 1}, "lo  lo"},          // inner spaces stay
    };
    for (const auto& [ids, text] : cases) EXPECT_EQ(vocabulary.decode(ids), text);
    EXPECT_EQ(PieceVocabulary::spaced(kMark + "a" + kMark + kMark + "b"), " a  b");
    EXPECT_EQ(*vocabulary.piece(2), kMark + "world");
    EXPECT_EQ(vocabulary.piece(3), nullptr);
}

TEST(PieceVocabularyTests, FindsIdsOfPiecesTheHighestOfRepeats) {
    const PieceVocabulary inOrder(std::vector<std::string>{"a", "b", "a"});
    EXPECT_EQ(inOrder.id("a"), 2);
    EXPECT_EQ(inOrder.id("b"), 1);
    EXPECT_EQ(inOrder.id("c"), std::nullopt);
    EXPECT_EQ(inOrder.size(), 3u);
    const PieceVocabulary sparse(PieceVocabulary::Pieces{{40, "x"}, {7, "x"}, {12, "y"}});
    EXPECT_EQ(sparse.id("x"), 40);
    EXPECT_EQ(sparse.id("y"), 12);
}

}  // namespace
}  // namespace tokenizers
