#include "Platform/Foundation/UnicodeText.hpp"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(UnicodeTextTest, CharactersAreGraphemeClusters) {
    struct Case {
        std::string text;
        std::vector<std::string> characters;
    };
    const Case cases[] = {
        {"", {}},
        {"abc", {"a", "b", "c"}},
        {"e\u0301x", {"e\u0301", "x"}},                              // letter and combining mark
        {"\U0001F1E9\U0001F1EA!", {"\U0001F1E9\U0001F1EA", "!"}},     // a flag is two code points
        {"\r\n", {"\r\n"}},
        {"\U0001F469\u200D\U0001F4BB", {"\U0001F469\u200D\U0001F4BB"}},  // joined emoji
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UnicodeText::characters(c.text), c.characters) << c.text;
    }
}

TEST(UnicodeTextTest, CanonicallyEquivalentTextsAreEqual) {
    EXPECT_TRUE(UnicodeText::canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_EQ(UnicodeText::canonicalForm("cafe\u0301"), "caf\u00E9");
    EXPECT_FALSE(UnicodeText::canonicallyEqual("cafe", "caf\u00E9"));
    EXPECT_EQ(UnicodeText::characters("ab\xFF"), (std::vector<std::string>{"a", "b", "\uFFFD"}));
}

}  // namespace
}  // namespace foundation
