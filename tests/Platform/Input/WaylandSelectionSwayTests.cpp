// Reading another program's clipboard to put it back later, on the Sway test desktop
// (tools/with-desktop.sh --desktop=sway): an owner that never finishes some of the types it
// offers, as KWin's XWayland bridge does with X11 protocol targets, and clipboards too large to
// keep. Skipped where no compositor offers the data-control protocol.
#include "Platform/Input/WaylandClipboard.hpp"
#include "Platform/Input/WaylandSelection.hpp"
#include "tests/support/DataControlOwner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace input {
namespace {

using namespace std::chrono_literals;

// A program that owns the clipboard and answers each type it offers with its bytes, or never (the
// pipe stays open and empty for as long as the owner lives).
class ScriptedOwner {
public:
    using Offered = std::vector<std::pair<std::string, std::optional<std::string>>>;

    explicit ScriptedOwner(const Offered& offered) : owner_(typesOf(offered), [offered](const std::string& type, int fd) {
        for (const auto& [each, bytes] : offered) {
            if (each != type) continue;
            if (!bytes) return false;
            [[maybe_unused]] const ssize_t written = ::write(fd, bytes->data(), bytes->size());
        }
        return true;
    }) {}

private:
    static std::vector<std::string> typesOf(const Offered& offered) {
        std::vector<std::string> types;
        for (const auto& [type, bytes] : offered) types.push_back(type);
        return types;
    }

    murmly::test::DataControlOwner owner_;
};

class WaylandSelectionSwayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WaylandClipboard::isOffered()) GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
    }
    void TearDown() override { [[maybe_unused]] const int status = std::system("wl-copy --clear"); }
};

// A copy made in an X11 program, as KWin's bridge offers it: the X11 protocol targets and what
// the owner says of itself (xterm's USER, which KWin's bridge never finishes) are not asked for,
// and a content type whose owner never finishes it is left out as soon as the others came whole,
// not at the end of the limit; what was handed over whole is kept, in the order offered. Where no
// type comes, the limit ends the read.
TEST_F(WaylandSelectionSwayTest, KeepsTheContentHandedOverAndLeavesOutWhatNeverFinishes) {
    {
        const ScriptedOwner owner({{"text/plain;charset=utf-8", "copied"},
                                   {"TARGETS", std::nullopt},
                                   {"MULTIPLE", std::nullopt},
                                   {"text/html", "<b>copied</b>"},
                                   {"USER", std::nullopt},
                                   {"application/x-never-finished", std::nullopt},
                                   {"TIMESTAMP", std::string("\x01\x02\x03\x04", 4)},
                                   {"SAVE_TARGETS", std::nullopt},
                                   {"UTF8_STRING", "copied"}});
        // A limit no test would wait out: the stalled type ends the read.
        const WaylandSelection selection = WaylandSelection::read(600s);
        const WaylandClipboard::Contents kept = {
            {"text/plain;charset=utf-8", "copied"}, {"text/html", "<b>copied</b>"}, {"UTF8_STRING", "copied"}};
        EXPECT_EQ(selection.contents, kept);
        EXPECT_EQ(selection.stalled, std::vector<std::string>{"application/x-never-finished"});
        EXPECT_TRUE(selection.unfinished.empty());
        EXPECT_TRUE(selection.tooLarge.empty());
        EXPECT_FALSE(selection.whole());
        EXPECT_EQ(selection.leftOut(), "application/x-never-finished: nothing handed over while the others came");
    }
    {
        const ScriptedOwner owner({{"text/plain", std::nullopt}, {"text/html", std::nullopt}});
        const WaylandSelection selection = WaylandSelection::read(300ms);
        EXPECT_TRUE(selection.contents.empty());
        EXPECT_EQ(selection.unfinished, (std::vector<std::string>{"text/plain", "text/html"}));
        EXPECT_TRUE(selection.stalled.empty());
        EXPECT_EQ(selection.leftOut(), "text/plain, text/html: not handed over in time");
    }
}

// A clipboard larger than the limit is never held whole: a type whose bytes would take the
// whole past it is dropped as it comes, and what fits beside the others is kept.
TEST_F(WaylandSelectionSwayTest, AClipboardTooLargeToKeepIsNotReadWhole) {
    constexpr std::size_t limit = 4 << 20;
    const std::string big(3 << 20, 'x');
    const std::string huge(5 << 20, 'y');
    struct Case {
        const char* name;
        WaylandClipboard::Contents offered;
        std::size_t kept;  // types kept, the small one among them where it is offered
        std::size_t dropped;
    };
    const Case cases[] = {
        {"one type larger than the limit", {{"text/plain", huge}}, 0, 1},
        {"two types that fit alone, not together", {{"text/plain;charset=utf-8", big}, {"text/plain", big}, {"image/png", "png"}}, 2, 1},
        {"all of it within the limit", {{"text/plain", big}, {"image/png", "png"}}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaylandClipboard owner;
        owner.set(c.offered);
        const WaylandSelection selection = WaylandSelection::read(10s, limit);
        std::size_t held = 0;
        for (const auto& [type, bytes] : selection.contents) {
            held += bytes.size();
            const auto offered = std::find_if(c.offered.begin(), c.offered.end(), [&](const auto& o) { return o.first == type; });
            ASSERT_NE(offered, c.offered.end());
            EXPECT_TRUE(bytes == offered->second) << type;
        }
        EXPECT_LE(held, limit);
        EXPECT_EQ(selection.contents.size(), c.kept);
        EXPECT_EQ(selection.tooLarge.size(), c.dropped);
        EXPECT_TRUE(selection.unfinished.empty());
        EXPECT_TRUE(selection.stalled.empty());
        EXPECT_EQ(selection.whole(), c.dropped == 0);
        if (c.dropped > 0) {
            EXPECT_NE(selection.leftOut().find(": too large to keep"), std::string::npos) << selection.leftOut();
        }
    }
}

}  // namespace
}  // namespace input
