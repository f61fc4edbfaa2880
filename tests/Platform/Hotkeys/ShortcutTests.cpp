#include <gtest/gtest.h>

#include "Platform/Hotkeys/PortalShortcuts.hpp"
#include "Platform/Hotkeys/Shortcut.hpp"

#include <X11/keysym.h>

#include <utility>
#include <vector>

namespace {

using hotkeys::Shortcut;

TEST(ShortcutTest, TextFormRoundTrips) {
    struct Case {
        const char* text;
        unsigned long keysym;
        unsigned modifiers;
        const char* canonical;
    };
    const Case cases[] = {
        {"Alt+D", XK_d, Shortcut::alt, "Alt+D"},
        {"Alt+Space", XK_space, Shortcut::alt, "Alt+Space"},
        {"alt+space", XK_space, Shortcut::alt, "Alt+Space"},
        {"Shift+Control+F5", XK_F5, Shortcut::shift | Shortcut::control, "Ctrl+Shift+F5"},
        {"Super+Meta+x", XK_x, Shortcut::super, "Super+X"},
        {"Ctrl++", XK_plus, Shortcut::control, "Ctrl+plus"},
        {"F12", XK_F12, 0, "F12"},
    };
    for (const auto& c : cases) {
        const auto parsed = Shortcut::fromString(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->toString(), c.canonical) << c.text;
        EXPECT_EQ(Shortcut::fromString(parsed->toString()), parsed) << c.text;
    }
    for (const char* bad : {"", "Alt+", "Hyper+D", "Alt+NoSuchKey", "Alt+D+"}) {
        EXPECT_FALSE(Shortcut::fromString(bad)) << bad;
    }
}

// The desktop portal's trigger notation: its modifier names in its order, the key's keysym name.
TEST(ShortcutTest, PortalTriggersNameTheModifiersAndTheKeysym) {
    const std::pair<const char*, const char*> cases[] = {
        {"Alt+D", "ALT+d"},
        {"Alt+Space", "ALT+space"},
        {"Ctrl+Shift+F5", "CTRL+SHIFT+F5"},
        {"Super+Alt+Return", "ALT+LOGO+Return"},
        {"F12", "F12"},
    };
    for (const auto& [text, trigger] : cases) {
        EXPECT_EQ(hotkeys::PortalShortcuts::triggerText(*Shortcut::fromString(text)), trigger) << text;
    }
}

}  // namespace

namespace {

using hotkeys::Shortcut;

// A global shortcut takes its combination from every program: Shift with a key that types
// (a capital letter, a sign) would steal text; Ctrl, Alt or Super with any key, or Shift with a
// key that types nothing, is free to take. Typing is what a grab would take from every field.
TEST(ShortcutTest, OnlyCombinationsThatTypeNothingLeaveTypingAlone) {
    const struct {
        Shortcut shortcut;
        bool leaves;
        bool typing;
    } cases[] = {
        {{XK_a, Shortcut::shift}, false, true},
        {{XK_1, Shortcut::shift}, false, true},
        {{XK_space, Shortcut::shift}, false, true},
        {{XK_a, 0}, false, true},
        {{XK_Return, 0}, false, true},
        {{XK_F5, 0}, false, false},  // a plain key, even one that types nothing, has its own use
        {{XK_F5, Shortcut::shift}, true, false},
        {{XK_Pause, Shortcut::shift}, true, false},
        {{0x1008FF14 /* XF86AudioPlay */, Shortcut::shift}, true, false},
        {{XK_a, Shortcut::control}, true, false},
        {{XK_a, Shortcut::control | Shortcut::shift}, true, false},
        {{XK_d, Shortcut::alt}, true, false},
        {{XK_space, Shortcut::super}, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.shortcut.leavesTypingAlone(), c.leaves) << c.shortcut.toString();
        EXPECT_EQ(c.shortcut.isTyping(), c.typing) << c.shortcut.toString();
    }
}

}  // namespace
