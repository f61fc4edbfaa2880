#include "Sonaric/Support/StringUtils.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

using Words = std::vector<std::string>;

TEST(StringUtilsTest, TextDistanceCountsUserPerceivedCharacters) {
    struct Case {
        std::string a;
        std::string b;
        int distance;
    };
    const Case cases[] = {
        {"saturday", "sunday", 3},
        {"flaw", "lawn", 2},
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"kitten", "kitten", 0},
        {"caf\u00E9", "cafe\u0301", 0},                // precomposed and combining forms are one character
        {"cafe", "cafe\u0301", 1},                     // the accent changes the last character
        {"\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", 1},  // one flag for another
        {"na\u00EFve", "naive", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringUtils::levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(StringUtils::levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

TEST(StringUtilsTest, WordArrayDistanceComparesWholeElements) {
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"the", "cat"}, Words{"the", "hat"}), 1);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"a", "b", "c"}, Words{"c", "b", "a"}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{}, Words{"one", "two"}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"caf\u00E9"}, Words{"cafe\u0301"}), 0);
    EXPECT_EQ(StringUtils::levenshteinDistance(Words{"Cat"}, Words{"cat"}), 1);  // case matters
}

TEST(StringUtilsTest, GenericDistanceUsesTheElementEquality) {
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{1, 2, 3, 4}, std::vector<int>{1, 3, 4, 5}), 2);
    EXPECT_EQ(StringUtils::levenshteinDistance(std::vector<int>{}, std::vector<int>{}), 0);
}

}  // namespace
}  // namespace sonaric
