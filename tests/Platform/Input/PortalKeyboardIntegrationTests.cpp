// The portal's keyboard against the tests' desktop portal on the private session bus of the test
// desktop.
#include <gtest/gtest.h>

#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Portal/DesktopPortal.hpp"
#include "tests/support/FakeDesktopPortal.hpp"

#include <QCoreApplication>

#include <X11/keysym.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

using input::PortalKeyboard;
using murmly::testing::FakeDesktopPortal;

class PortalKeyboardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "portal-keyboard-tests";
        static char* argv[] = {name, nullptr};
        application() = std::make_unique<QCoreApplication>(argc, argv);
    }
    static void TearDownTestSuite() { application().reset(); }
    static std::unique_ptr<QCoreApplication>& application() {
        static std::unique_ptr<QCoreApplication> instance;
        return instance;
    }

    FakeDesktopPortal portal_;
    // No keymap: the keys go as keysyms.
    PortalKeyboard keyboard_{portal::DesktopPortal(), {}, PortalKeyboard::consentLimit, [] { return std::optional<input::Keymap>(); }};

    long pressesOfV() const {
        const auto keys = portal_.record().keys;
        return std::count_if(keys.begin(), keys.end(), [](const FakeDesktopPortal::Key& key) { return key.value == XK_v && key.pressed; });
    }
};

// The session ends (the user stops it at the desktop's indicator, or the portal fails) after
// the paste key's press went: it may have pasted, so the keys are not sent again in a new session.
TEST_F(PortalKeyboardTest, ASessionThatEndsAfterThePasteKeyWentIsNotGivenTheKeysAgain) {
    ASSERT_NE(keyboard_.postKeys({XK_Control_L}, XK_v), PortalKeyboard::Delivery::sessionEnded);
    ASSERT_EQ(pressesOfV(), 1);
    portal_.endSessionAfterKeyCalls(2);  // Ctrl and V pressed; V's release fails
    EXPECT_EQ(keyboard_.postKeys({XK_Control_L}, XK_v), PortalKeyboard::Delivery::unverified);
    EXPECT_EQ(pressesOfV(), 2);
    // Ended before any key of the next press went: that press is started anew, and goes once.
    portal_.endSessionAfterKeyCalls(4);  // all of the next press's calls
    ASSERT_NE(keyboard_.postKeys({XK_Control_L}, XK_v), PortalKeyboard::Delivery::sessionEnded);
    portal_.clearKeys();
    EXPECT_NE(keyboard_.postKeys({XK_Control_L}, XK_v), PortalKeyboard::Delivery::sessionEnded);
    EXPECT_EQ(pressesOfV(), 1);
}

}  // namespace
