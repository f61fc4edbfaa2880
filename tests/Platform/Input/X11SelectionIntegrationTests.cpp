#include <gtest/gtest.h>

#include "Platform/Input/X11Selection.hpp"
#include "tests/support/X11ClipboardOwner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using input::X11Selection;

// Each type whole, a large one taken in pieces; a type that never comes is left out once the
// others are whole, and one that would pass the bound is left out as too large.
TEST(X11SelectionIntegrationTest, KeepsEveryTypeThatComesWholeAndSaysWhichWereLeftOut) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    std::string large(300 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 251);
    // Another program's clipboard: a text, a large type handed over in pieces, and a type that never comes.
    const murmly::testing::X11ClipboardOwner owner(
        {.text = "USERCLIP", .largeType = "image/png", .large = large, .stallingType = "application/x-stalls"});
    const struct {
        const char* what;
        std::size_t maxSize;
        bool largeKept;
    } cases[] = {
        {"room for all", std::size_t{64} << 20, true},
        {"the large type past the bound", 100 * 1024, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const X11Selection read =
            X11Selection::read(X11Selection::Which::clipboard, std::chrono::seconds(20), std::chrono::milliseconds(150), c.maxSize);
        input::WaylandClipboard::Contents expected{{"UTF8_STRING", "USERCLIP"}};
        if (c.largeKept) expected.emplace_back("image/png", large);
        EXPECT_TRUE(read.contents == expected) << read.contents.size() << " types: " << read.leftOut();
        EXPECT_EQ(read.unfinished, std::vector<std::string>{"application/x-stalls"});
        EXPECT_EQ(read.tooLarge, c.largeKept ? std::vector<std::string>{} : std::vector<std::string>{"image/png"});
        EXPECT_FALSE(read.whole());
    }
}

// One text in seven types, as an editor offers a copy: read once, the other types found to hold
// its bytes, and counted once against the bound, which seven copies of it would pass.
TEST(X11SelectionIntegrationTest, ATextInSevenTypesIsKeptOnceAndCountedOnceAgainstTheBound) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    const std::string text(10 << 20, 't');
    const std::string inProcess("\x10\x7f\x3a\x01\0\0\0\0", 8);
    const murmly::testing::X11ClipboardOwner owner({.types = {{"GTK_TEXT_BUFFER_CONTENTS", inProcess},
                                                              {"UTF8_STRING", text},
                                                              {"COMPOUND_TEXT", text},
                                                              {"TEXT", text},
                                                              {"STRING", text},
                                                              {"text/plain;charset=utf-8", text},
                                                              {"text/plain", text},
                                                              {"application/x-rich-text", text}}});
    const X11Selection read =
        X11Selection::read(X11Selection::Which::clipboard, std::chrono::seconds(20), std::chrono::seconds(20), 64 << 20);
    EXPECT_TRUE(read.whole()) << read.leftOut();
    EXPECT_TRUE(read.contents == (input::WaylandClipboard::Contents{{"GTK_TEXT_BUFFER_CONTENTS", inProcess}, {"UTF8_STRING", text}}))
        << read.contents.size() << " types kept apart";
    std::vector<std::pair<std::string, std::string>> aliases = read.aliases;
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::pair<std::string, std::string>>{{"COMPOUND_TEXT", "UTF8_STRING"},
                                                                         {"STRING", "UTF8_STRING"},
                                                                         {"TEXT", "UTF8_STRING"},
                                                                         {"application/x-rich-text", "UTF8_STRING"},
                                                                         {"text/plain", "UTF8_STRING"},
                                                                         {"text/plain;charset=utf-8", "UTF8_STRING"}}));
}

// An owner that lists types by the ten thousand holds the read no longer than its limit, and its
// text, listed after them all, is still kept.
TEST(X11SelectionIntegrationTest, AVeryLongListOfTypesHoldsTheReadNoLongerThanItsLimit) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    const murmly::testing::X11ClipboardOwner owner({.text = "USERCLIP", .refusedTypes = 50000});
    constexpr auto limit = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    const X11Selection read = X11Selection::read(X11Selection::Which::clipboard, limit, std::chrono::milliseconds(150), 64 << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    // Past the limit by at most the time one step of the read can take on a loaded machine.
    EXPECT_LT(took, limit + std::chrono::seconds(2)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(read.contents == (input::WaylandClipboard::Contents{{"UTF8_STRING", "USERCLIP"}})) << read.contents.size() << " types";
    EXPECT_FALSE(read.whole());
}

}  // namespace
