#include "Murmly/Pipeline/PasteKeys.hpp"

#include "Platform/Input/Keymap.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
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

// A shortcut takes a key, and the paste presses one: the combination is a paste combination when
// it holds the paste's modifiers on a key the paste may press in some layout, whichever layout's
// symbol names it. An X11 grab takes the first key that gives the symbol; a compositor binds
// every key that gives it.
TEST(PasteKeysTest, AShortcutTakesThePasteKeysWhenItsKeyIsAPasteKeyInSomeLayout) {
    using hotkeys::Shortcut;
    using Binding = input::KeyTable::Binding;
    const Shortcut controlV{XK_v, Shortcut::control};
    const Shortcut controlShiftV{XK_v, Shortcut::control | Shortcut::shift};
    const struct {
        const char* layouts;
        const char* variants;
        Binding binding;
        Shortcut shortcut;
        std::optional<Shortcut> taken;
    } cases[] = {
        {"us,ru", "", Binding::firstKey, {XK_Cyrillic_em, Shortcut::control}, controlV},
        {"us,ru", "", Binding::everyKey, {XK_Cyrillic_em, Shortcut::control}, controlV},
        {"ru,us", "", Binding::firstKey, {XK_Cyrillic_em, Shortcut::control}, controlV},
        {"us,ru", "", Binding::firstKey, {XK_Cyrillic_EM, Shortcut::control | Shortcut::shift}, controlShiftV},
        {"us,ru", "", Binding::firstKey, {XK_Cyrillic_em, Shortcut::control | Shortcut::shift}, controlShiftV},
        {"us,ru", "", Binding::firstKey, {XK_Insert, Shortcut::shift}, Shortcut{XK_Insert, Shortcut::shift}},
        {"us,ru", "", Binding::firstKey, {XK_Cyrillic_em, Shortcut::control | Shortcut::alt}, std::nullopt},
        {"us,ru", "", Binding::firstKey, {XK_Cyrillic_a, Shortcut::control}, std::nullopt},
        // Dvorak's "v" lies on the period key of "us": Ctrl+period is pressed for Ctrl+V.
        {"us,us", ",dvorak", Binding::firstKey, {XK_period, Shortcut::control}, controlV},
        // Dvorak's "k" lies on the V key: a grab of Ctrl+K takes the K key, a compositor both.
        {"us,us", ",dvorak", Binding::firstKey, {XK_k, Shortcut::control}, std::nullopt},
        {"us,us", ",dvorak", Binding::everyKey, {XK_k, Shortcut::control}, controlV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layouts) + " (" + c.variants + ") " + c.shortcut.toString() +
                     (c.binding == Binding::firstKey ? ", first key" : ", every key"));
        const auto keymap = input::Keymap::ofLayouts(c.layouts, c.variants);
        ASSERT_TRUE(keymap.has_value());
        const input::KeyTable keys = keymap->keyTable(c.binding);
        EXPECT_EQ(murmly::pasteShortcutTakenBy(c.shortcut, &keys), c.taken);
    }
    // Without a keyboard, by the symbol alone.
    EXPECT_EQ(murmly::pasteShortcutTakenBy(controlV, nullptr), controlV);
    EXPECT_EQ(murmly::pasteShortcutTakenBy({XK_Cyrillic_em, Shortcut::control}, nullptr), std::nullopt);
}

}  // namespace
