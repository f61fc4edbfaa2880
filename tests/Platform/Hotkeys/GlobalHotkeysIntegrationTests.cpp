#include <gtest/gtest.h>

#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using hotkeys::GlobalHotkeys;
using hotkeys::HotkeyError;
using hotkeys::Shortcut;
using namespace std::chrono_literals;

const Shortcut altSpace{XK_space, Shortcut::alt};
const Shortcut altD{XK_d, Shortcut::alt};

// Another X client: it presses keys through XTEST as a user would, or holds grabs of its own.
class OtherClient {
public:
    OtherClient() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display: run under tools/with-desktop.sh");
        // A short repeat delay, so that a held key repeats many times within the test.
        XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, 50, 20);
        XAutoRepeatOn(display_);
    }
    ~OtherClient() { XCloseDisplay(display_); }

    void key(KeySym symbol, bool down) {
        XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down, CurrentTime);
        XSync(display_, False);
    }
    void grab(const Shortcut& shortcut) {
        XGrabKey(display_, XKeysymToKeycode(display_, shortcut.keysym), Mod1Mask, DefaultRootWindow(display_), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(display_, False);
    }

private:
    Display* display_;
};

// Records handler calls from the component's thread.
class Events {
public:
    GlobalHotkeys::Handler recorder(std::string label) {
        return [this, label] {
            std::lock_guard lock(mutex_);
            log_.push_back(label);
            changed_.notify_all();
        };
    }
    // Waits until the log has at least count entries (or a generous limit passes) and returns it.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return log_.size() >= count; });
        return log_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> log_;
};

TEST(GlobalHotkeysIntegrationTest, AHeldShortcutGivesOnePressAndOneRelease) {
    GlobalHotkeys component;
    ASSERT_TRUE(component.isConnected());
    Events events;
    component.defineShortcut("pushToTalk", altSpace);
    component.defineShortcut("toggleRecording", altD);
    component.onKeyDown("pushToTalk", events.recorder("ptt down"));
    component.onKeyUp("pushToTalk", events.recorder("ptt up"));
    component.onKeyDown("toggleRecording", events.recorder("toggle down"));
    EXPECT_FALSE(component.registrationError("pushToTalk"));

    OtherClient keyboard;
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"ptt down"});
    std::this_thread::sleep_for(400ms);  // held: auto-repeat fires many times meanwhile
    keyboard.key(XK_space, false);       // Space released before Alt, as people do
    EXPECT_EQ(events.waitFor(2), (std::vector<std::string>{"ptt down", "ptt up"}));
    // Caps Lock on: the shortcut still works.
    keyboard.key(XK_Caps_Lock, true);
    keyboard.key(XK_Caps_Lock, false);
    keyboard.key(XK_d, true);
    keyboard.key(XK_d, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Caps_Lock, true);
    keyboard.key(XK_Caps_Lock, false);
    // Plain D and Space without Alt are not shortcuts.
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    EXPECT_EQ(events.waitFor(5), (std::vector<std::string>{"ptt down", "ptt up", "toggle down", "ptt down", "ptt up"}));
}

TEST(GlobalHotkeysIntegrationTest, AShortcutHeldByAnotherProgramIsReportedAndAnotherCanBeChosen) {
    OtherClient other;
    other.grab(altSpace);

    GlobalHotkeys component;
    std::vector<std::string> reported;
    component.setErrorHandler([&](const std::string& name, const HotkeyError& error) { reported.push_back(name + ": " + error.description()); });
    std::map<std::string, std::string> stored;
    component.setStore({[&](const std::string& name) -> std::optional<std::string> {
                            const auto found = stored.find(name);
                            return found == stored.end() ? std::nullopt : std::optional(found->second);
                        },
                        [&](const std::string& name, const std::string& text) { stored[name] = text; }});
    Events events;
    component.defineShortcut("pushToTalk", altSpace);
    component.onKeyDown("pushToTalk", events.recorder("ptt down"));

    const auto error = component.registrationError("pushToTalk");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), HotkeyError::Case::shortcutTaken);
    EXPECT_EQ(reported, std::vector<std::string>{"pushToTalk: The shortcut Alt+Space is already used by another program"});

    // Choosing a free combination works at once, without registering the handler again, and is kept.
    const Shortcut altF{XK_f, Shortcut::alt};
    component.setShortcut("pushToTalk", altF);
    EXPECT_FALSE(component.registrationError("pushToTalk"));
    EXPECT_EQ(stored["pushToTalk"], "Alt+F");
    // Choosing the taken one again is refused and leaves Alt+F in force.
    EXPECT_THROW(component.setShortcut("pushToTalk", altSpace), HotkeyError);
    EXPECT_EQ(component.shortcut("pushToTalk"), altF);

    other.key(XK_Alt_L, true);
    other.key(XK_f, true);
    other.key(XK_f, false);
    other.key(XK_Alt_L, false);
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"ptt down"});

    // A second component (a later launch) starts with the stored choice.
    GlobalHotkeys later;
    later.setStore({[&](const std::string& name) { return std::optional(stored[name]); }, {}});
    later.defineShortcut("pushToTalk", altSpace);
    EXPECT_EQ(later.shortcut("pushToTalk"), altF);
}

// The store is called without the component's lock: what it tells (the settings' watchers, a
// window's hint) may ask the component back, on the same thread, without a deadlock.
TEST(GlobalHotkeysIntegrationTest, TheStoreMayAskTheComponentBackWhileItIsCalled) {
    GlobalHotkeys component(":4242");  // no display: nothing is grabbed, the store is still used
    std::vector<std::string> told;
    component.setStore({[&](const std::string& name) -> std::optional<std::string> {
                            told.push_back("load " + name + (component.shortcut("other") ? " (other known)" : ""));
                            return std::nullopt;
                        },
                        [&](const std::string& name, const std::string& text) {
                            const bool active = !component.registrationError(name);
                            told.push_back("save " + text + " as " + component.shortcut(name)->toString() +
                                           (active ? ", active" : ""));
                        }});
    const Shortcut altF{XK_f, Shortcut::alt};
    auto run = std::async(std::launch::async, [&] {
        component.defineShortcut("other", altD);
        component.defineShortcut("toggleRecording", altD);
        component.setShortcut("toggleRecording", altF);
    });
    if (run.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the component's lock was held while its store was called";
        std::abort();  // the stuck thread cannot be joined
    }
    EXPECT_EQ(told, (std::vector<std::string>{"load other", "load toggleRecording (other known)",
                                              "save Alt+F as Alt+F, active"}));
}

// A Wayland compositor takes its own shortcuts before XWayland: such a combination is reported as
// held by another program though the X11 grab would succeed, also for a grab made before the rule
// was known, and cannot be chosen; the others keep firing.
TEST(GlobalHotkeysIntegrationTest, ACombinationHeldAboveTheXServerIsReportedAsTaken) {
    GlobalHotkeys component;
    ASSERT_TRUE(component.isConnected());
    Events events;
    component.defineShortcut("pushToTalk", altSpace);
    component.defineShortcut("toggleRecording", altD);
    component.onKeyDown("pushToTalk", events.recorder("ptt down"));
    component.onKeyDown("toggleRecording", events.recorder("toggle down"));
    EXPECT_FALSE(component.registrationError("pushToTalk"));

    component.setHeldAbove({altSpace});
    const auto error = component.registrationError("pushToTalk");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), HotkeyError::Case::shortcutTaken);
    EXPECT_FALSE(component.registrationError("toggleRecording"));
    EXPECT_THROW(component.setShortcut("toggleRecording", altSpace), HotkeyError);

    OtherClient keyboard;
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    keyboard.key(XK_space, false);
    keyboard.key(XK_d, true);
    keyboard.key(XK_d, false);
    keyboard.key(XK_Alt_L, false);
    EXPECT_EQ(events.waitFor(1), std::vector<std::string>{"toggle down"});

    // Without the rule the combination is grabbed again.
    component.setHeldAbove({});
    EXPECT_FALSE(component.registrationError("pushToTalk"));
}

TEST(GlobalHotkeysIntegrationTest, WithoutADisplayRegistrationReportsInsteadOfFailing) {
    GlobalHotkeys component(":4242");
    EXPECT_FALSE(component.isConnected());
    component.defineShortcut("toggleRecording", altD);
    component.onKeyDown("toggleRecording", [] {});
    const auto error = component.registrationError("toggleRecording");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), HotkeyError::Case::displayUnavailable);
}

}  // namespace
