// The key codes of keysyms in a keymap of several layouts: found in whichever layout has them, the
// first one listed first, at a key's plain level only.
#include "Platform/Input/Keymap.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <linux/input-event-codes.h>

#include <optional>

namespace input {
namespace {

TEST(KeymapTest, AKeysymIsFoundInWhicheverLayoutHasIt) {
    struct Case {
        const char* layouts;
        const char* variants;
        unsigned long keysym;
        std::optional<unsigned> code;
    };
    const Case cases[] = {
        {"us", "", XK_v, KEY_V},
        {"us", "", XK_Control_L, KEY_LEFTCTRL},
        // The first layout has no Latin letters: the "v" of the second, on the same key.
        {"ru,us", "", XK_v, KEY_V},
        {"ru,us", "", XK_Control_L, KEY_LEFTCTRL},
        {"ru,us", "", XK_Shift_L, KEY_LEFTSHIFT},
        {"ru,us", "", XK_Insert, KEY_INSERT},
        {"ru,us", "", XK_Cyrillic_em, KEY_V},
        // Where the only Latin layout puts it.
        {"ru,us", ",dvorak", XK_v, KEY_DOT},
        {"de", "", XK_y, KEY_Z},
        // Two layouts with the letter on different keys: the first listed decides.
        {"us,us", ",dvorak", XK_v, KEY_V},
        {"us,us", "dvorak,", XK_v, KEY_DOT},
        // No layout has it, or only with Shift held: none.
        {"ru", "", XK_v, std::nullopt},
        {"us", "", XK_V, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.layouts) + " (" + c.variants + ")");
        const auto keymap = Keymap::ofLayouts(c.layouts, c.variants);
        ASSERT_TRUE(keymap.has_value());
        EXPECT_EQ(keymap->evdevCodeOf(c.keysym), c.code) << std::hex << c.keysym;
    }
}

TEST(KeymapTest, LayoutsAreNamedInTheirOrderAndWhatDoesNotCompileGivesNone) {
    const auto keymap = Keymap::ofLayouts("ru,us");
    ASSERT_TRUE(keymap.has_value());
    EXPECT_EQ(keymap->layoutNames(), (std::vector<std::string>{"Russian", "English (US)"}));
    EXPECT_FALSE(Keymap::ofText("xkb_keymap { this is not a keymap").has_value());
    EXPECT_FALSE(Keymap::ofLayouts("no-such-layout").has_value());
}

}  // namespace
}  // namespace input
