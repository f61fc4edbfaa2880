#include "Murmly/Pipeline/PasteKeys.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>

namespace {

using murmly::PasteKeys;
using murmly::pasteKeysFor;

TEST(PasteKeysTest, TheFocusedWindowsClassChoosesTheKeys) {
    const std::tuple<std::string_view, std::string_view, PasteKeys> cases[] = {
        {"gnome-terminal-server", "Gnome-terminal", PasteKeys::controlShiftV},
        {"konsole", "konsole", PasteKeys::controlShiftV},
        {"", "Alacritty", PasteKeys::controlShiftV},      // the class half alone, any case
        {"XFCE4-TERMINAL", "", PasteKeys::controlShiftV},
        {"xterm", "XTerm", PasteKeys::shiftInsert},
        {"urxvt", "URxvt", PasteKeys::shiftInsert},
        {"gedit", "Gedit", PasteKeys::controlV},
        {"", "", PasteKeys::controlV},
        {"xterm-like", "Konsole2", PasteKeys::controlV},  // whole names only
    };
    for (const auto& [instanceName, className, expected] : cases) {
        EXPECT_EQ(pasteKeysFor(instanceName, className), expected) << instanceName << " / " << className;
    }
}

}  // namespace
