#include <gtest/gtest.h>

#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using desktoptest::waitUntil;
using desktoptest::Keyboard;
using murmly::HotkeyService;

class HotkeyServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        settingsFile_ = std::filesystem::temp_directory_path() /
                        ("hotkeys-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
                        "settings.json";
        defaults_ = std::make_unique<foundation::UserDefaults>(settingsFile_);
        component_ = std::make_unique<hotkeys::GlobalHotkeys>();
        service_ = std::make_unique<HotkeyService>(*component_, *defaults_);
        service_->onToggleRecording = [this] { ++toggles_; };
        service_->onPushToTalkStart = [this] { ++starts_; };
        service_->onPushToTalkEnd = [this] { ++ends_; };
        service_->setup();
    }
    void TearDown() override {
        service_.reset();
        component_.reset();
        std::filesystem::remove_all(settingsFile_.parent_path());
    }
    // Waits until the three counters read as expected (toggle, start, end).
    bool counted(int toggles, int starts, int ends) {
        return waitUntil([&] { return toggles_ == toggles && starts_ == starts && ends_ == ends; }, std::chrono::seconds(30));
    }
    std::string counters() const {
        return std::to_string(toggles_) + "/" + std::to_string(starts_) + "/" + std::to_string(ends_);
    }

    std::filesystem::path settingsFile_;
    std::unique_ptr<foundation::UserDefaults> defaults_;
    std::unique_ptr<hotkeys::GlobalHotkeys> component_;
    std::unique_ptr<HotkeyService> service_;
    std::atomic<int> toggles_{0}, starts_{0}, ends_{0};
    Keyboard keyboard_;
};

TEST_F(HotkeyServiceTest, EachModeIsGatedByItsSettingAtEveryEvent) {
    EXPECT_TRUE(service_->registrationErrors().empty());
    keyboard_.tap(XK_Alt_L, XK_d);
    keyboard_.tap(XK_Alt_L, XK_space);
    ASSERT_TRUE(counted(1, 1, 1)) << counters();

    // Toggle switched off: Alt+D does nothing, push-to-talk still works. A text "false" is not a
    // boolean and leaves the mode on.
    defaults_->set("toggleModeEnabled", "false");
    keyboard_.tap(XK_Alt_L, XK_d);
    ASSERT_TRUE(counted(2, 1, 1)) << counters();
    defaults_->set("toggleModeEnabled", false);
    keyboard_.tap(XK_Alt_L, XK_d);
    keyboard_.tap(XK_Alt_L, XK_space);
    ASSERT_TRUE(counted(2, 2, 2)) << counters();

    // Push-to-talk switched off while the keys are held: the release is ignored.
    keyboard_.key(XK_Alt_L, true);
    keyboard_.key(XK_space, true);
    ASSERT_TRUE(counted(2, 3, 2)) << counters();
    defaults_->set("pushToTalkEnabled", false);
    keyboard_.key(XK_space, false);
    keyboard_.key(XK_Alt_L, false);
    keyboard_.tap(XK_Alt_L, XK_space);
    defaults_->set("toggleModeEnabled", true);
    keyboard_.tap(XK_Alt_L, XK_d);  // a later event that does count shows the earlier ones were seen
    ASSERT_TRUE(counted(3, 3, 2)) << counters();
}

TEST_F(HotkeyServiceTest, AChangedShortcutWorksAtOnceAndAGoneServiceIsNotCalled) {
    component_->setShortcut(HotkeyService::toggleRecordingName, hotkeys::Shortcut{XK_t, hotkeys::Shortcut::alt});
    EXPECT_EQ(defaults_->string("shortcut.toggleRecording"), "Alt+T");
    keyboard_.tap(XK_Alt_L, XK_d);
    keyboard_.tap(XK_Alt_L, XK_t);
    ASSERT_TRUE(counted(1, 0, 0)) << counters();

    service_.reset();
    // A shortcut of its own, pressed last, shows when the events before it have been handled.
    std::atomic<bool> marker{false};
    component_->defineShortcut("marker", hotkeys::Shortcut{XK_m, hotkeys::Shortcut::alt});
    component_->onKeyDown("marker", [&] { marker = true; });
    keyboard_.tap(XK_Alt_L, XK_t);
    keyboard_.tap(XK_Alt_L, XK_space);
    keyboard_.tap(XK_Alt_L, XK_m);
    ASSERT_TRUE(waitUntil([&] { return marker.load(); }));
    // The handlers stay registered with the component but reach nobody.
    EXPECT_EQ(counters(), "1/0/0");
}

}  // namespace

namespace {

TEST(HotkeyServiceTakenTest, AShortcutHeldByAnotherProgramIsReportedAndTheOtherStillWorks) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    XGrabKey(other, XKeysymToKeycode(other, XK_space), Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    const auto folder = std::filesystem::temp_directory_path() / ("hotkeys-taken-" + std::to_string(::getpid()));
    {
        foundation::UserDefaults defaults(folder / "settings.json");
        hotkeys::GlobalHotkeys component;
        HotkeyService service(component, defaults);
        std::atomic<int> toggles{0};
        service.onToggleRecording = [&] { ++toggles; };
        service.setup();
        EXPECT_EQ(service.registrationErrors(),
                  std::vector<std::string>{"pushToTalk: The shortcut Alt+Space is already used by another program"});
        Keyboard keyboard;
        keyboard.tap(XK_Alt_L, XK_d);
        EXPECT_TRUE(waitUntil([&] { return toggles == 1; }));
    }
    std::filesystem::remove_all(folder);
    XCloseDisplay(other);
}

}  // namespace

namespace {

// Another program holding key combinations on the root window, as a desktop holds its own.
class HeldCombinations {
public:
    HeldCombinations(std::initializer_list<std::pair<KeySym, unsigned>> combinations) : display_(XOpenDisplay(nullptr)) {
        for (const auto& [symbol, modifiers] : combinations) {
            XGrabKey(display_, XKeysymToKeycode(display_, symbol), modifiers, DefaultRootWindow(display_), False,
                     GrabModeAsync, GrabModeAsync);
        }
        XSync(display_, False);
    }
    ~HeldCombinations() { XCloseDisplay(display_); }

private:
    Display* display_;
};

TEST(HotkeyServiceTakenTest, AFirstRunMovesATakenDefaultToTheFirstFreeOneAndSaysWhatStaysInactive) {
    // Alt+Space and Ctrl+Alt+Space are the desktop's; Alt+D is free.
    HeldCombinations desktop({{XK_space, Mod1Mask}, {XK_space, Mod1Mask | ControlMask}});
    const auto folder = std::filesystem::temp_directory_path() / ("hotkeys-first-run-" + std::to_string(::getpid()));
    struct Case {
        std::optional<std::string> storedPushToTalk;  // none: the user never chose
        std::string expectedPushToTalk;
        std::vector<std::string> expectedNotices;
        std::vector<std::string> expectedMoves;  // told to the user once
    };
    const Case cases[] = {
        {std::nullopt, "Alt+Shift+Space", {},
         {"Alt+Space is used by another program, so Push-to-Talk is now Alt+Shift+Space."}},
        // The user's own choice is never replaced, only reported.
        {"Alt+Space", "Alt+Space",
         {"Push-to-Talk is not active: The shortcut Alt+Space is already used by another program"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedPushToTalk);
        std::filesystem::remove_all(folder);
        {
            foundation::UserDefaults defaults(folder / "settings.json");
            if (c.storedPushToTalk) defaults.set(murmly::Settings::shortcut(HotkeyService::pushToTalkName), *c.storedPushToTalk);
            hotkeys::GlobalHotkeys component;
            HotkeyService service(component, defaults);
            service.setup();
            EXPECT_EQ(service.chooseFreeDefaults(), c.expectedMoves);
            ASSERT_TRUE(component.shortcut(HotkeyService::pushToTalkName));
            EXPECT_EQ(component.shortcut(HotkeyService::pushToTalkName)->toString(), c.expectedPushToTalk);
            EXPECT_EQ(defaults.string(murmly::Settings::shortcut(HotkeyService::pushToTalkName)), c.expectedPushToTalk);
            EXPECT_EQ(component.shortcut(HotkeyService::toggleRecordingName)->toString(), "Alt+D");
            EXPECT_EQ(service.inactiveShortcutNotices(), c.expectedNotices);
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// A shortcut kept in the settings by an earlier version, which the recorder now refuses: the keys
// Murmly pastes with (grabbed, they would catch its own paste and no dictation would arrive) and
// keys that type (grabbed, Shift+A would take that capital from every program). It is not grabbed,
// its mode says why it is not active, and the settings keep the user's text. A key alone that
// types nothing stays the user's choice.
TEST(HotkeyServiceRefusedTest, AStoredShortcutThatWouldBreakTypingOrPastingIsNotGrabbedAndSaysWhy) {
    const std::string pasteKey =
        " is a key Murmly pastes with, so as a shortcut it would catch Murmly\u2019s own paste and your dictations "
        "would not arrive. Choose another shortcut";
    const struct {
        const char* stored;
        std::string expectedNotice;  // empty: grabbed and active
    } cases[] = {
        {"Ctrl+V", "Toggle Mode is not active: Ctrl+V" + pasteKey},
        {"Ctrl+Shift+V", "Toggle Mode is not active: Ctrl+Shift+V" + pasteKey},
        {"Shift+Insert", "Toggle Mode is not active: Shift+Insert" + pasteKey},
        {"Shift+A",
         "Toggle Mode is not active: Shift+A would stop working in every other program. Choose another shortcut: hold "
         "Ctrl, Alt or Super with the key (Shift alone only with a key that types nothing, such as F1\u2013F12)"},
        {"F9", ""},
        {"Ctrl+Alt+V", ""},
    };
    const auto folder = std::filesystem::temp_directory_path() / ("hotkeys-refused-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        std::filesystem::remove_all(folder);
        foundation::UserDefaults defaults(folder / "settings.json");
        defaults.set(murmly::Settings::shortcut(HotkeyService::toggleRecordingName), std::string(c.stored));
        hotkeys::GlobalHotkeys component;
        HotkeyService service(component, defaults);
        std::atomic<int> toggles{0};
        service.onToggleRecording = [&] { ++toggles; };
        service.setup();

        const bool refused = !c.expectedNotice.empty();
        EXPECT_EQ(service.inactiveShortcutNotices(),
                  refused ? std::vector<std::string>{c.expectedNotice} : std::vector<std::string>{});
        EXPECT_EQ(service.isActive(HotkeyService::toggleRecordingName), !refused);
        EXPECT_EQ(defaults.string(murmly::Settings::shortcut(HotkeyService::toggleRecordingName)), c.stored);
        {
            // Another program can take the keys exactly when Murmly left them alone.
            hotkeys::GlobalHotkeys other;
            other.defineShortcut("probe", hotkeys::Shortcut::fromString(c.stored));
            other.onKeyDown("probe", [] {});
            EXPECT_EQ(!other.registrationError("probe"), refused);
        }
        if (!refused) continue;

        // Never taken as a new shortcut either; another one works as usual.
        EXPECT_THROW(component.setShortcut(HotkeyService::toggleRecordingName, hotkeys::Shortcut{XK_v, hotkeys::Shortcut::control}),
                     hotkeys::HotkeyError);
        component.setShortcut(HotkeyService::toggleRecordingName, hotkeys::Shortcut{XK_t, hotkeys::Shortcut::alt});
        EXPECT_TRUE(service.inactiveShortcutNotices().empty());
        Keyboard keyboard;
        keyboard.tap(XK_Alt_L, XK_t);
        EXPECT_TRUE(waitUntil([&] { return toggles == 1; })) << toggles;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

namespace {

// A user of "us,ru" typing Russian records Ctrl with the V key as Ctrl+Cyrillic_em. A grab takes
// the key, not the symbol: the very key Murmly's own Ctrl+V presses. Such a combination is refused
// as the paste keys are, recorded or kept in the settings, and so is one that types in either
// layout; Murmly's Ctrl+V then reaches the window, not the shortcut.
TEST(HotkeyServiceLayoutsTest, CtrlWithTheVKeyOfAnotherLayoutIsRefusedAndMurmlysPasteFiresNothing) {
    desktoptest::RussianLayoutActive russian;
    ASSERT_TRUE(russian.active()) << "setxkbmap could not set the layouts us,ru";
    using hotkeys::Shortcut;
    const std::string pasteKey =
        " is a key Murmly pastes with, so as a shortcut it would catch Murmly\u2019s own paste and your dictations "
        "would not arrive. Choose another shortcut";
    const struct {
        Shortcut shortcut;
        std::optional<std::string> refusal;
    } cases[] = {
        {{XK_Cyrillic_em, Shortcut::control}, "Ctrl+Cyrillic_em (Ctrl+V in another layout)" + pasteKey},
        {{XK_Cyrillic_EM, Shortcut::control | Shortcut::shift}, "Ctrl+Shift+Cyrillic_EM (Ctrl+Shift+V in another layout)" + pasteKey},
        {{XK_v, Shortcut::control}, "Ctrl+V" + pasteKey},
        {{XK_Cyrillic_em, Shortcut::shift},
         "Shift+Cyrillic_em would stop working in every other program. Choose another shortcut: hold Ctrl, Alt or "
         "Super with the key (Shift alone only with a key that types nothing, such as F1\u2013F12)"},
        {{XK_Cyrillic_em, Shortcut::control | Shortcut::alt}, std::nullopt},
        {{XK_Cyrillic_a, Shortcut::control}, std::nullopt},  // the F key: Murmly never presses it
    };
    for (const auto& c : cases) EXPECT_EQ(HotkeyService::refusalOf(c.shortcut), c.refusal) << c.shortcut.toString();

    // Kept in the settings from before: not grabbed, and the menu says why.
    const auto folder = std::filesystem::temp_directory_path() / ("hotkeys-layouts-" + std::to_string(::getpid()));
    {
        foundation::UserDefaults defaults(folder / "settings.json");
        defaults.set(murmly::Settings::shortcut(HotkeyService::toggleRecordingName), std::string("Ctrl+Cyrillic_em"));
        hotkeys::GlobalHotkeys component;
        HotkeyService service(component, defaults);
        std::atomic<int> toggles{0}, starts{0};
        service.onToggleRecording = [&] { ++toggles; };
        service.onPushToTalkStart = [&] { ++starts; };
        service.setup();
        EXPECT_EQ(service.inactiveShortcutNotices(),
                  std::vector<std::string>{"Toggle Mode is not active: " + *cases[0].refusal});

        // Murmly's own paste keys, then Push-to-Talk: once that has fired, the paste was handled too.
        input::KeyboardSynthesizer().postKeys({XK_Control_L}, XK_v);
        Keyboard().tap(XK_Alt_L, XK_space);
        ASSERT_TRUE(waitUntil([&] { return starts == 1; }));
        EXPECT_EQ(toggles, 0) << "Murmly's Ctrl+V fired the shortcut";
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
