#include "Murmly/App/ClipboardKeeper.hpp"

#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

namespace {

using desktoptest::waitUntil;

// Murmly quits while a dictation waits on the clipboard and on the primary selection (left for
// xterm's Shift+Insert, which pastes the primary selection): the keeper it leaves serves both, so
// the keys the user was told still paste it. It ends once other programs took both.
TEST(ClipboardKeeperIntegrationTest, TheKeeperServesThePrimarySelectionToo) {
    QClipboard* board = QGuiApplication::clipboard();
    ASSERT_TRUE(board->supportsSelection());
    board->setText("dictated", QClipboard::Clipboard);
    board->setText("dictated", QClipboard::Selection);
    ASSERT_TRUE(murmly::ClipboardKeeper::handOver(MURMLY_APP_BINARY));
    EXPECT_FALSE(board->ownsClipboard());
    EXPECT_FALSE(board->ownsSelection()) << "the primary selection was left to end with Murmly";
    EXPECT_TRUE(waitUntil([&] { return board->text(QClipboard::Selection) == "dictated"; }))
        << board->text(QClipboard::Selection).toStdString();
    EXPECT_TRUE(waitUntil([&] { return board->text(QClipboard::Clipboard) == "dictated"; }))
        << board->text(QClipboard::Clipboard).toStdString();
    // Taken back: the keeper ends.
    board->setText("after", QClipboard::Clipboard);
    board->setText("after", QClipboard::Selection);
    EXPECT_TRUE(waitUntil([&] { return board->ownsClipboard() && board->ownsSelection(); }));
}

}  // namespace
