#include "Murmly/Pipeline/HotkeyService.hpp"

#include "Platform/Input/KeyTable.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using hotkeys::Shortcut;
using murmly::HotkeyService;

// The rules hold on the key a shortcut takes, in every layout of the keyboard: a symbol that
// types nothing or is no paste key where it was recorded may be one in another layout.
TEST(HotkeyServiceRefusalTest, TheRefusalsHoldForTheKeyInEveryLayout) {
    // Key 100 gives F13 in the first layout and "a" in the second; key 55 gives "v" and "m".
    const input::KeyTable keys(input::KeyTable::Binding::firstKey,
                               {{100, {2, {XK_F13, XK_F13, XK_a, XK_A}}}, {55, {2, {XK_v, XK_V, XK_m, XK_M}}}});
    const std::string typing =
        " would stop working in every other program. Choose another shortcut: hold Ctrl, Alt or Super with the key "
        "(Shift alone only with a key that types nothing, such as F1\u2013F12)";
    const std::string pasteKey =
        " is a key Murmly pastes with, so as a shortcut it would catch Murmly\u2019s own paste and your dictations "
        "would not arrive. Choose another shortcut";
    const struct {
        Shortcut shortcut;
        std::optional<std::string> withKeys;
        std::optional<std::string> bySymbol;
    } cases[] = {
        {{XK_F13, Shortcut::shift}, "Shift+F13" + typing, std::nullopt},
        {{XK_F13, 0}, "F13" + typing, std::nullopt},
        {{XK_F13, Shortcut::alt}, std::nullopt, std::nullopt},
        {{XK_m, Shortcut::control}, "Ctrl+M (Ctrl+V in another layout)" + pasteKey, std::nullopt},
        {{XK_v, Shortcut::control}, "Ctrl+V" + pasteKey, "Ctrl+V" + pasteKey},
        {{XK_m, Shortcut::control | Shortcut::alt}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HotkeyService::refusalOf(c.shortcut, &keys), c.withKeys) << c.shortcut.toString();
        EXPECT_EQ(HotkeyService::refusalOf(c.shortcut, nullptr), c.bySymbol) << c.shortcut.toString();
    }
}

}  // namespace
