// The Wayland clipboard beside other programs, on the Sway test desktop (tools/with-desktop.sh
// --desktop=sway): readers that give up early, never read or read slowly, against what a
// WaylandClipboard serves, and what it tells of another program's copy. Skipped where no
// compositor offers the data-control protocol.
#include "Platform/Input/WaylandClipboard.hpp"
#include "tests/support/DataControlClient.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace input {
namespace {

using namespace std::chrono_literals;
using murmly::test::DataControlClient;
using murmly::test::Reading;

// `size` bytes of text that a cut or a shift would show.
std::string numberedText(std::size_t size) {
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line) text += std::to_string(line) + " the quick brown fox\n";
    text.resize(size);
    return text;
}

// Whether `clipboard` has seen `count` requests for what it holds, within `limit`.
bool seesRequests(const WaylandClipboard& clipboard, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (clipboard.reads() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

class WaylandClipboardSwayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!WaylandClipboard::isOffered()) GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
    }
    void TearDown() override { [[maybe_unused]] const int status = std::system("wl-copy --clear"); }
};

// Readers that give up, one after the other: none ends the process (SIGPIPE) or the serving, and
// the next reader still gets everything.
TEST_F(WaylandClipboardSwayTest, ReadersThatGiveUpEndOnlyTheirOwnRequest) {
    const std::string served = numberedText(1 << 20);
    WaylandClipboard clipboard;
    clipboard.set(WaylandClipboard::text(served));
    DataControlClient reader;
    for (const Reading reading : {Reading::closesAtOnce, Reading::takesFiveBytes, Reading::closesAtOnce}) {
        const std::string got = murmly::test::readAs(reader, reading);
        EXPECT_EQ(got, served.substr(0, got.size()));
        EXPECT_TRUE(clipboard.holdsSelection());
        EXPECT_EQ(murmly::test::readAs(reader, Reading::startsLate).size(), served.size());
    }
}

// Readers that never read nor close hold up nobody; beyond the limit the one stalled longest is
// ended, so that they cannot pile up.
TEST_F(WaylandClipboardSwayTest, ReadersThatNeverReadHoldUpNobodyAndAreBounded) {
    const std::string served = numberedText(1 << 20);
    WaylandClipboard clipboard;
    clipboard.set(WaylandClipboard::text(served));
    DataControlClient reader;
    std::vector<int> stuck;
    for (std::size_t k = 0; k < WaylandClipboard::openRequestLimit + 8; ++k) {
        stuck.push_back(reader.receive());
        // The requests reach the clipboard in this order: each one before the next is made.
        ASSERT_TRUE(seesRequests(clipboard, k + 1)) << "request " << k << " did not reach the clipboard";
    }
    const int fd = reader.receive();
    const std::string got = murmly::test::readToEnd(fd, 10s);
    ::close(fd);
    EXPECT_EQ(got.size(), served.size());
    EXPECT_TRUE(got == served);
    clipboard.set(WaylandClipboard::text("second"));
    EXPECT_EQ(murmly::test::readAs(reader, Reading::whole), "second");
    // The newest stalled ones are still served in full; the 9 oldest (one gave way to the
    // reader above) were ended.
    for (std::size_t k = 0; k < stuck.size(); ++k) {
        const std::size_t got = murmly::test::readToEnd(stuck[k], 10s).size();
        ::close(stuck[k]);
        if (k < 9) {
            EXPECT_LT(got, served.size()) << "request " << k;
        } else {
            EXPECT_EQ(got, served.size()) << "request " << k;
        }
    }
}

// A reader that takes 4 KB at a time, then pauses longer than a paste would, neither holds up a
// set() meanwhile nor misses a byte of what it asked for (which the set no longer offers).
TEST_F(WaylandClipboardSwayTest, ASlowReaderGetsEverythingWithoutHoldingUpASet) {
    const std::string served = numberedText(1 << 20);
    WaylandClipboard clipboard;
    clipboard.set(WaylandClipboard::text(served));
    DataControlClient reader;
    const int fd = reader.receive();
    ASSERT_GE(fd, 0);
    std::atomic<bool> trickling{true};
    std::atomic<std::size_t> taken{0};
    std::string got;
    std::thread slow([&] {
        char piece[4096];
        for (int k = 0; k < 30; ++k) {
            const ssize_t n = ::read(fd, piece, sizeof piece);
            if (n <= 0) break;
            got.append(piece, static_cast<std::size_t>(n));
            taken = got.size();
            usleep(100 * 1000);
        }
        trickling = false;
        usleep(2500 * 1000);
        got += murmly::test::readToEnd(fd);
    });
    while (taken == 0 && trickling) usleep(10 * 1000);
    clipboard.set(WaylandClipboard::text("second"));
    const bool setWhileTrickling = trickling;
    slow.join();
    ::close(fd);
    EXPECT_TRUE(setWhileTrickling) << "set() waited for the reader";
    EXPECT_EQ(got.size(), served.size());
    EXPECT_TRUE(got == served);
    EXPECT_EQ(murmly::test::readAs(reader, Reading::whole), "second");
}

// Once another program has taken the clipboard, what is still being read is finished: a late
// reader gets everything, and one that never reads is ended after the stall limit.
TEST_F(WaylandClipboardSwayTest, FinishingRequestsServesLateReadersAndEndsStalledOnes) {
    const std::string served = numberedText(1 << 20);
    WaylandClipboard clipboard;
    clipboard.set(WaylandClipboard::text(served));
    DataControlClient reader;
    const int late = reader.receive();
    const int stalled = reader.receive();
    WaylandClipboard other;
    other.set(WaylandClipboard::text("another program's"));
    clipboard.waitUntilReplaced();
    std::string got;
    std::thread lateReader([&] {
        usleep(1000 * 1000);
        got = murmly::test::readToEnd(late);
    });
    clipboard.finishRequests(4s);
    lateReader.join();
    EXPECT_EQ(got.size(), served.size());
    EXPECT_TRUE(got == served);
    EXPECT_LT(murmly::test::readToEnd(stalled, 1s).size(), served.size());
    ::close(late);
    ::close(stalled);
}

// Each program's request for what was last set counts, as it arrives; a set starts again at 0.
TEST_F(WaylandClipboardSwayTest, ReadsCountTheRequestsForWhatWasLastSet) {
    WaylandClipboard clipboard;
    clipboard.set(WaylandClipboard::text("first"));
    EXPECT_EQ(clipboard.reads(), 0u);
    DataControlClient reader;
    EXPECT_EQ(murmly::test::readAs(reader, Reading::whole), "first");
    EXPECT_EQ(murmly::test::readAs(reader, Reading::closesAtOnce), "");
    // The request reaches the clipboard's thread after the reader has given up.
    seesRequests(clipboard, 2, 5s);
    EXPECT_EQ(clipboard.reads(), 2u);
    clipboard.set(WaylandClipboard::text("second"));
    EXPECT_EQ(clipboard.reads(), 0u);
    EXPECT_EQ(murmly::test::readAs(reader, Reading::whole), "second");
    EXPECT_EQ(clipboard.reads(), 1u);
}

// What another program copied differs from given contents unless it is the same bytes; an empty
// clipboard holds nothing other, and this object's own contents are read like another's.
TEST_F(WaylandClipboardSwayTest, ItTellsWhetherTheClipboardHoldsSomethingElse) {
    const WaylandClipboard::Contents image = {{"image/png", "\x89PNG not really"}};
    struct Case {
        const char* name;
        std::optional<WaylandClipboard::Contents> othersCopy;  // none: the clipboard is empty
        bool ownFirst;                                         // this object set OLDER before
        bool differs;
    };
    const Case cases[] = {
        {"empty", std::nullopt, false, false},
        {"this object's", std::nullopt, true, false},
        {"another's, newer", WaylandClipboard::text("NEWER"), true, true},
        {"another's, the same text", WaylandClipboard::text("OLDER"), true, false},
        {"another's, no type in common", image, false, true},
        {"another's, a longer text", WaylandClipboard::text("OLDER and more"), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        [[maybe_unused]] const int status = std::system("wl-copy --clear");
        WaylandClipboard mine;
        if (c.ownFirst) mine.set(WaylandClipboard::text("OLDER"));
        std::optional<WaylandClipboard> other;
        if (c.othersCopy) other.emplace().set(*c.othersCopy);
        EXPECT_EQ(mine.selectionDiffersFrom(WaylandClipboard::text("OLDER"), 5s), c.differs);
    }
}

}  // namespace
}  // namespace input
