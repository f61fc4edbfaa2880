#include <gtest/gtest.h>

#include "Platform/Input/AccessibilityTrust.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <string>

namespace {

using input::AccessibilityTrust;
using input::InputError;
using input::KeyboardSynthesizer;

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(InputIntegrationTest, TrustFollowsTheDisplayAndTheSession) {
    const char* realDisplay = std::getenv("DISPLAY");
    ASSERT_TRUE(realDisplay) << "run under tools/with-desktop.sh";
    const std::string display = realDisplay;
    struct Case {
        std::optional<std::string> display;
        std::optional<std::string> wayland;
        std::optional<std::string> sessionType;
        bool trusted;
        const char* reasonPart;
    };
    const Case cases[] = {
        {display, std::nullopt, "x11", true, ""},
        {std::nullopt, "wayland-0", "wayland", false, "Wayland session without an X11 display"},
        {std::nullopt, std::nullopt, std::nullopt, false, "DISPLAY is empty"},
        {":4242", std::nullopt, std::nullopt, false, "Cannot open the X11 display :4242"},
        {display, "wayland-0", "wayland", false, "reach only X11 (XWayland) applications"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        environment.set("DISPLAY", c.display);
        environment.set("WAYLAND_DISPLAY", c.wayland);
        environment.set("XDG_SESSION_TYPE", c.sessionType);
        const auto result = AccessibilityTrust::check();
        EXPECT_EQ(result.trusted, c.trusted) << c.reasonPart;
        EXPECT_NE(result.reason.find(c.reasonPart), std::string::npos) << result.reason;
        if (c.trusted) {
            EXPECT_TRUE(result.reason.empty());
        }
    }
}

TEST(InputIntegrationTest, PasteReachesTheFocusedWindowWithoutTheHeldAlt) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display, window);
    for (XEvent event; XWindowEvent(display, window, StructureNotifyMask, &event), event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // The user still holds Alt from the shortcut that ended the dictation.
    const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    XSync(display, False);

    KeyboardSynthesizer synthesizer;
    synthesizer.postPaste();

    std::optional<unsigned> stateOfV;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!stateOfV && std::chrono::steady_clock::now() < deadline) {
        if (XPending(display) == 0) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            ::poll(&fd, 1, 100);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_v) stateOfV = event.xkey.state;
    }
    ASSERT_TRUE(stateOfV) << "the window received no V";
    EXPECT_EQ(*stateOfV & (ControlMask | Mod1Mask | ShiftMask), static_cast<unsigned>(ControlMask));
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}

TEST(InputIntegrationTest, NoDisplayIsAnError) {
    try {
        KeyboardSynthesizer synthesizer(":4242");
        FAIL() << "a synthesizer without a display was made";
    } catch (const InputError& error) {
        EXPECT_EQ(error.errorCase(), InputError::Case::displayUnavailable);
    }
}

}  // namespace
