#include "Murmly/Pipeline/KeptClipboard.hpp"

#include "Platform/Input/WaylandSelection.hpp"
#include "Platform/Input/X11Selection.hpp"

#include <QMimeData>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using murmly::KeptClipboard;

std::map<std::string, std::string> asMap(const KeptClipboard::Contents& contents) {
    return {contents.begin(), contents.end()};
}

// A name of the text its program listed and that was left out (not handed over in time, too
// large) is served on neither side, nor after the hand-over to the keeper; names it never listed
// are made from the text.
TEST(KeptClipboardTest, ATextNameItsProgramListedAndThatWasLeftOutIsNotMadeFromTheText) {
    input::X11Selection stalled;
    stalled.contents = {{"UTF8_STRING", "a\nb\n"}};
    stalled.unfinished = {"text/plain"};
    input::X11Selection tooLarge;
    tooLarge.contents = {{"UTF8_STRING", "a\nb\n"}};
    tooLarge.tooLarge = {"text/plain"};
    input::WaylandSelection native;
    native.contents = {{"text/plain;charset=utf-8", "a\nb\n"}};
    native.stalled = {"text/plain"};
    for (const KeptClipboard& kept :
         {KeptClipboard::of(stalled), KeptClipboard::of(tooLarge), KeptClipboard::of(native)}) {
        ASSERT_TRUE(kept.putsBack());
        EXPECT_FALSE(kept.whole());
        const std::map<std::string, std::string> wayland = asMap(kept.waylandContents());
        EXPECT_FALSE(wayland.contains("text/plain"));
        EXPECT_EQ(wayland.at("text/plain;charset=utf-8"), "a\nb\n");
        // Handed to the keeper as this process serves it on X11.
        const std::unique_ptr<QMimeData> served(kept.mimeData());
        const KeptClipboard handedOver = KeptClipboard::of(*served);
        EXPECT_EQ(handedOver.leftOut(), std::vector<std::string>{"text/plain"});
        EXPECT_EQ(KeptClipboard::of(handedOver.types(), handedOver.leftOut()).waylandContents(),
                  kept.waylandContents());
    }
    // All of it kept: the names of the text its program did not list are made from it.
    input::X11Selection whole;
    whole.contents = {{"UTF8_STRING", "a\nb\n"}};
    const std::map<std::string, std::string> wayland = asMap(KeptClipboard::of(whole).waylandContents());
    EXPECT_EQ(wayland.at("text/plain"), "a\nb\n");
    EXPECT_EQ(wayland.at("text/plain;charset=utf-8"), "a\nb\n");
}

}  // namespace
