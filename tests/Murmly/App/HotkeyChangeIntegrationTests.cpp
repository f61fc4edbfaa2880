// Changing a shortcut in the running application. The real program runs on the test desktop with
// a window manager (openbox, where the focus follows the windows as on a user's desktop), the
// fixture Parakeet model and its own settings file: the menu window, the Settings window, the
// settings store and the global shortcuts all live in that one process, as for the user. The
// test opens Settings from the menu window's gear, goes to Hotkeys and types a new shortcut into
// each recorder with the keyboard (XTEST), then checks that the program's GUI thread still acts
// on the window manager's close of Settings at once and that the new shortcut starts a dictation
// (a recording stream opens on the sound server). The Hotkeys tab alone, with real keys, shows
// what the recorders refuse.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/MurmlyHome.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Views/Settings/HotkeySettingsView.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::Keyboard;
using desktoptest::waitUntil;
using desktoptest::recordingStreams;

// An X connection of the test's own, closed with it.
class Connection {
public:
    Connection() : display_(XOpenDisplay(nullptr)) {}
    ~Connection() {
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
};

std::string titleOf(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// The mapped client window with this title, searched below the window manager's frames.
Window clientTitled(Display* display, Window parent, const std::string& title, int depth = 0) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return None;
    for (unsigned i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        if (titleOf(display, children[i]) == title) {
            found = children[i];
        } else if (depth < 3) {
            found = clientTitled(display, children[i], title, depth + 1);
        }
    }
    if (children) XFree(children);
    return found;
}

Window windowTitled(const std::string& title) {
    Connection connection;
    return connection.get() ? clientTitled(connection.get(), DefaultRootWindow(connection.get()), title) : None;
}

// Whether the window's client acts on the window manager's close (WM_DELETE_WINDOW) within
// `limit`: Qt handles it on its GUI thread, and the window unmaps. (A window manager's ping is
// answered to the window manager alone while one runs.)
bool closes(Window window, std::chrono::milliseconds limit) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    desktoptest::closeAsTheWindowManagerDoes(window);
    return waitUntil([&] {
        XWindowAttributes attributes{};
        return !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable;
    }, limit);
}

// Whether the status pill of the process `pid` is on the screen: a utility window of that process
// that bypasses the window manager. It goes once a dictation is handled to its end.
bool pillShown(qint64 pid) {
    Connection connection;
    Display* display = connection.get();
    if (!display) return false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom typeAtom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom utility = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
    const auto property = [&](Window window, Atom name, Atom type) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<unsigned long> values;
        if (XGetWindowProperty(display, window, name, 0, 32, False, type, &actual, &format, &count, &after, &data) ==
                Success &&
            data) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            values.assign(items, items + (format == 32 ? count : 0));
            XFree(data);
        }
        return values;
    };
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable ||
            !attributes.override_redirect) {
            continue;
        }
        const auto owner = property(children[i], pidAtom, XA_CARDINAL);
        const auto types = property(children[i], typeAtom, XA_ATOM);
        shown = owner.size() == 1 && static_cast<qint64>(owner[0]) == pid &&
                std::find(types.begin(), types.end(), utility) != types.end();
    }
    if (children) XFree(children);
    return shown;
}

bool windowManagerRunning() {
    Connection connection;
    if (!connection.get()) return false;
    const Atom check = XInternAtom(connection.get(), "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(connection.get(), DefaultRootWindow(connection.get()), check, 0, 1, False, XA_WINDOW, &type,
                       &format, &count, &after, &data);
    if (data) XFree(data);
    return count == 1;
}

class HotkeyChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef MURMLY_APP_BINARY
        GTEST_SKIP() << "the application is not built";
#endif
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !std::getenv("DISPLAY")) {
            GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
        }
        if (QStandardPaths::findExecutable("openbox").isEmpty()) GTEST_SKIP() << "needs openbox";
        if (!windowManagerRunning()) {
            windowManager_.start("openbox", {});
            ASSERT_TRUE(windowManager_.waitForStarted());
            ASSERT_TRUE(waitUntil(windowManagerRunning, 10s)) << "openbox did not start";
        }
        ASSERT_TRUE(home_.isValid());
        environment_ = desktoptest::environmentReadyToDictate(home_.path());
        settingsFile_ = fs::path(home_.path().toStdString()) / "XDG_CONFIG_HOME/Murmly/settings.json";
#ifdef MURMLY_APP_BINARY
        murmly_.setProcessEnvironment(environment_);
        murmly_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murmly_.setStandardOutputFile(QProcess::nullDevice());
        murmly_.start(MURMLY_APP_BINARY, {});
#endif
        ASSERT_TRUE(murmly_.waitForStarted());
        ASSERT_TRUE(waitUntil([&] { return (menuWindow_ = windowTitled("Murmly")) != None; }, 30s))
            << "the Murmly window did not appear";
        // Its shortcuts are registered before it shows; the gear is clicked once it is drawn.
        ASSERT_TRUE(waitUntil([&] { return desktoptest::menuWindowIcons(menuWindow_).size() >= 3; }, 30s))
            << "the menu window's icon buttons were not drawn";
    }

    void TearDown() override {
        if (murmly_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(murmly_.processId()), SIGTERM);
            if (!murmly_.waitForFinished(10000)) {
                murmly_.kill();
                murmly_.waitForFinished(5000);
            }
        }
        if (windowManager_.state() != QProcess::NotRunning) {
            windowManager_.terminate();
            windowManager_.waitForFinished(5000);
        }
    }

    std::optional<std::string> storedShortcut(const std::string& name) const {
        QFile file(QString::fromStdString(settingsFile_.string()));
        if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
        const QJsonValue value = QJsonDocument::fromJson(file.readAll()).object().value(QString::fromStdString("shortcut." + name));
        return value.isString() ? std::optional(value.toString().toStdString()) : std::nullopt;
    }

    // Opens Settings with the gear of the menu window and goes to Hotkeys with the keyboard.
    void openHotkeySettings() {
        const auto icons = desktoptest::menuWindowIcons(menuWindow_);
        ASSERT_GE(icons.size(), 3u) << "the menu window's icon buttons were not found";
        desktoptest::clickAt(icons[2].first, icons[2].second);
        ASSERT_TRUE(waitUntil([&] { return (settingsWindow_ = windowTitled("Murmly Settings")) != None; }, 10s))
            << "Settings did not open";
        ASSERT_TRUE(waitUntil([&] { return desktoptest::focusIn(settingsWindow_); }, 10s))
            << "the window manager did not give Settings the focus";
        Keyboard keyboard;
        // The sidebar has the focus; Hotkeys is the second tab.
        keyboard.key(XK_Down, true);
        keyboard.key(XK_Down, false);
        waitUntil([] { return false; }, 300ms);  // a person's pause before the next key
    }

    // Moves the focus on with Tab (back with Shift+Tab) from the sidebar until the field that
    // `name`'s shortcut is typed into takes the combination (the settings file then holds another).
    // Space starts a recorder that has the focus; elsewhere on the tab the keys change nothing.
    // Toggle Mode's recorder is the first on the tab, Push-to-Talk's the last.
    bool typeIntoRecorder(const std::string& name, std::initializer_list<unsigned long> combination, bool backwards) {
        // Under openbox, which holds Alt+Space, Murmly may have moved Push-to-Talk at its start.
        const auto before = storedShortcut(name);
        Keyboard keyboard;
        for (int tabs = 0; tabs < 8; ++tabs) {
            if (backwards) keyboard.key(XK_Shift_L, true);
            keyboard.key(XK_Tab, true);
            keyboard.key(XK_Tab, false);
            if (backwards) keyboard.key(XK_Shift_L, false);
            keyboard.key(XK_space, true);
            keyboard.key(XK_space, false);
            waitUntil([] { return false; }, 150ms);  // a person's pause between Space and the combination
            for (const unsigned long key : combination) keyboard.key(key, true);
            for (auto it = std::rbegin(combination); it != std::rend(combination); ++it) keyboard.key(*it, false);
            if (waitUntil([&] { return storedShortcut(name) != before; }, 700ms)) return true;
        }
        return false;
    }

    // Whether the GUI thread answers: Settings closes when the window manager asks. A frozen one
    // never does; the limit only ends the wait, and is long, for a loaded machine.
    void expectAnswering(const char* after) {
        ASSERT_TRUE(closes(settingsWindow_, 30s)) << "Murmly stopped answering after " << after;
        settingsWindow_ = None;
    }

    QTemporaryDir home_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QProcess windowManager_;
    QProcess murmly_;
    fs::path settingsFile_;
    Window menuWindow_ = None;
    Window settingsWindow_ = None;
};

TEST_F(HotkeyChangeTest, ChangingEachShortcutLeavesMurmlyAnsweringAndTheNewShortcutDictates) {
    ASSERT_NO_FATAL_FAILURE(openHotkeySettings());
    ASSERT_EQ(recordingStreams(), 0);

    // Toggle Mode: Ctrl+Alt+Z.
    ASSERT_TRUE(typeIntoRecorder("toggleRecording", {XK_Control_L, XK_Alt_L, XK_z}, false)) << "no recorder took the keys";
    EXPECT_EQ(storedShortcut("toggleRecording"), "Ctrl+Alt+Z");
    ASSERT_NO_FATAL_FAILURE(expectAnswering("the change of Toggle Mode's shortcut"));
    Keyboard keyboard;
    const auto pressCtrlAltZ = [&] {
        for (const unsigned long key : {XK_Control_L, XK_Alt_L, XK_z}) keyboard.key(key, true);
        for (const unsigned long key : {XK_z, XK_Alt_L, XK_Control_L}) keyboard.key(key, false);
    };
    pressCtrlAltZ();
    EXPECT_TRUE(waitUntil([] { return recordingStreams() > 0; }, 10s)) << "Ctrl+Alt+Z started no dictation";
    pressCtrlAltZ();
    EXPECT_TRUE(waitUntil([] { return recordingStreams() == 0; }, 10s)) << "Ctrl+Alt+Z did not stop the dictation";

    // Push-to-Talk: Ctrl+Alt+X, the last recorder on the tab, in Settings opened again.
    ASSERT_TRUE(waitUntil([&] { return !pillShown(murmly_.processId()); }, 30s)) << "the short dictation was not handled";
    ASSERT_NO_FATAL_FAILURE(openHotkeySettings());
    ASSERT_TRUE(typeIntoRecorder("pushToTalk", {XK_Control_L, XK_Alt_L, XK_x}, true)) << "no recorder took the keys";
    EXPECT_EQ(storedShortcut("pushToTalk"), "Ctrl+Alt+X");
    EXPECT_EQ(storedShortcut("toggleRecording"), "Ctrl+Alt+Z");
    ASSERT_NO_FATAL_FAILURE(expectAnswering("the change of Push-to-Talk's shortcut"));
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_x, true);
    EXPECT_TRUE(waitUntil([] { return recordingStreams() > 0; }, 10s)) << "holding Ctrl+Alt+X started no dictation";
    waitUntil([] { return false; }, 500ms);  // held as a person holds it while speaking
    keyboard.key(XK_x, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    EXPECT_TRUE(waitUntil([] { return recordingStreams() == 0; }, 10s)) << "releasing Ctrl+Alt+X did not stop it";
}

// A store of shortcuts in memory, for a component of the test's own.
hotkeys::GlobalHotkeys::Store memoryStore() {
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    return {[stored](const std::string& name) -> std::optional<std::string> {
                const auto found = stored->find(name);
                return found == stored->end() ? std::nullopt : std::optional(found->second);
            },
            [stored](const std::string& name, const std::string& text) { (*stored)[name] = text; }};
}

// The Hotkeys tab as a window of its own, with the keyboard focus, over the component's two
// shortcuts (Toggle Mode on Alt+D, Push-to-Talk on Ctrl+Alt+J), each counting its presses.
class HotkeyTabOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
        ours_.setStore(memoryStore());
        ours_.defineShortcut(HotkeyService::toggleRecordingName, hotkeys::Shortcut{XK_d, hotkeys::Shortcut::alt});
        ours_.defineShortcut(HotkeyService::pushToTalkName,
                             hotkeys::Shortcut{XK_j, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
        ours_.onKeyDown(HotkeyService::toggleRecordingName, [this] { ++togglePresses_; });
        ours_.onKeyDown(HotkeyService::pushToTalkName, [this] { ++pushToTalkPresses_; });
        ASSERT_FALSE(ours_.registrationError(HotkeyService::toggleRecordingName).has_value());
        defaults_ = std::make_unique<foundation::UserDefaults>(file_);
        ASSERT_NO_FATAL_FAILURE(openTab());
    }

    // The tab made afresh (in the appearance applied now), shown with the keyboard focus.
    void openTab() {
        view_ = std::make_unique<HotkeySettingsView>(*defaults_, ours_, false);
        view_->show();
        view_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view_.get()));
        toggle_ = view_->findChild<QWidget*>("toggleRecordingCard")->findChild<ShortcutRecorder*>();
        pushToTalk_ = view_->findChild<QWidget*>("pushToTalkCard")->findChild<ShortcutRecorder*>();
        ASSERT_NE(toggle_, nullptr);
        ASSERT_NE(pushToTalk_, nullptr);
    }

    void TearDown() override {
        view_.reset();
        defaults_.reset();
        std::filesystem::remove(file_);
    }

    // Types a combination on the X server's keyboard and lets the events arrive: until `arrived`.
    void type(std::initializer_list<unsigned long> modifiers, unsigned long key, const std::function<bool()>& arrived) {
        desktoptest::Keyboard keyboard;
        for (const unsigned long modifier : modifiers) keyboard.key(modifier, true);
        keyboard.key(key, true);
        keyboard.key(key, false);
        for (auto it = std::rbegin(modifiers); it != std::rend(modifiers); ++it) keyboard.key(*it, false);
        EXPECT_TRUE(waitUntil(arrived, 10s)) << "the keys changed nothing";
    }

    // Whether `recorder` shows something else than now: its shortcut, its message, or whether it waits.
    static std::function<bool()> changes(const ShortcutRecorder* recorder) {
        const auto now = [recorder] {
            return std::tuple(recorder->shortcutText(), recorder->errorMessage(), recorder->isRecording());
        };
        return [now, before = now()] { return now() != before; };
    }

    // A shortcut that must not fire is given the time to.
    static void noPressFollows() { waitUntil([] { return false; }, 300ms); }

    const std::filesystem::path file_ =
        std::filesystem::temp_directory_path() / ("hotkey-tab-" + std::to_string(::getpid()) + ".json");
    hotkeys::GlobalHotkeys ours_;
    std::atomic<int> togglePresses_{0};
    std::atomic<int> pushToTalkPresses_{0};
    std::unique_ptr<foundation::UserDefaults> defaults_;
    std::unique_ptr<HotkeySettingsView> view_;
    ShortcutRecorder* toggle_ = nullptr;
    ShortcutRecorder* pushToTalk_ = nullptr;
};

// Shift with a letter would be taken from every program ("Anna" typed anywhere would lose its
// capital and start a dictation): refused with the reason, and the recorder waits on. Shift with
// a key that types nothing, or Ctrl with a letter, is taken.
TEST_F(HotkeyTabOnX11, ShiftWithALetterIsRefusedWithTheReason) {
    pushToTalk_->startRecording();
    type({XK_Shift_L}, XK_a, changes(pushToTalk_));
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Alt+J");
    EXPECT_TRUE(pushToTalk_->errorMessage().contains("Shift+A would stop working in every other program"))
        << pushToTalk_->errorMessage().toStdString();
    EXPECT_TRUE(pushToTalk_->errorMessage().contains("Ctrl, Alt or Super"));
    EXPECT_TRUE(pushToTalk_->isRecording());

    type({}, XK_b, changes(pushToTalk_));  // a plain key likewise
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Alt+J");
    EXPECT_TRUE(pushToTalk_->errorMessage().contains("B would stop working")) << pushToTalk_->errorMessage().toStdString();

    type({XK_Shift_L}, XK_F6, changes(pushToTalk_));
    EXPECT_EQ(pushToTalk_->shortcutText(), "Shift+F6");
    EXPECT_TRUE(pushToTalk_->errorMessage().isEmpty()) << pushToTalk_->errorMessage().toStdString();

    pushToTalk_->startRecording();
    type({XK_Control_L, XK_Shift_L}, XK_a, changes(pushToTalk_));
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Shift+A");
}

// The keys Murmly pastes with (Ctrl+V; Ctrl+Shift+V in terminals; Shift+Insert in xterm), grabbed
// as a shortcut, would take Murmly's own paste and no dictation would arrive: refused with the
// reason, and the recorder waits on.
TEST_F(HotkeyTabOnX11, ThePasteKeysAreRefusedWithTheReason) {
    const struct {
        std::initializer_list<unsigned long> modifiers;
        unsigned long key;
        const char* text;
    } cases[] = {
        {{XK_Control_L}, XK_v, "Ctrl+V"},
        {{XK_Control_L, XK_Shift_L}, XK_v, "Ctrl+Shift+V"},
        {{XK_Shift_L}, XK_Insert, "Shift+Insert"},
    };
    toggle_->startRecording();
    for (const auto& c : cases) {
        type(c.modifiers, c.key, changes(toggle_));
        EXPECT_EQ(toggle_->shortcutText().toStdString(), "Alt+D") << c.text;
        EXPECT_TRUE(toggle_->errorMessage().startsWith(QString(c.text) + " is a key Murmly pastes with"))
            << toggle_->errorMessage().toStdString();
        EXPECT_TRUE(toggle_->errorMessage().contains("dictations would not arrive"));
        EXPECT_TRUE(toggle_->isRecording()) << c.text;
    }
    type({XK_Control_L, XK_Alt_L}, XK_v, changes(toggle_));  // beside them, a combination Murmly never sends
    EXPECT_EQ(toggle_->shortcutText().toStdString(), "Ctrl+Alt+V");
}

// A user of "us,ru" typing Russian presses Ctrl with the V key: Qt names it Ctrl+Cyrillic_em, but
// a grab of it would take the V key, which Murmly's own Ctrl+V presses. Refused with the paste
// keys' reason, named as the user knows it.
TEST_F(HotkeyTabOnX11, CtrlWithTheVKeyIsRefusedWhileAnotherLayoutIsActive) {
    desktoptest::RussianLayoutActive russian;
    ASSERT_TRUE(russian.active()) << "setxkbmap could not set the layouts us,ru";
    toggle_->startRecording();
    type({XK_Control_L}, XK_v, changes(toggle_));
    ASSERT_TRUE(waitUntil([&] { return !toggle_->errorMessage().isEmpty() || !toggle_->isRecording(); }, 10s));
    EXPECT_EQ(toggle_->shortcutText().toStdString(), "Alt+D");
    EXPECT_TRUE(toggle_->errorMessage().startsWith("Ctrl+Cyrillic_em (Ctrl+V in another layout) is a key Murmly pastes with"))
        << toggle_->errorMessage().toStdString();
    EXPECT_TRUE(toggle_->isRecording());
}

// While a recorder waits, Murmly's own shortcuts are the user's keys for it: Alt+D typed into
// Push-to-Talk's recorder starts no dictation and is refused as Toggle Mode's. Once the recorder
// is done, the shortcuts fire again.
TEST_F(HotkeyTabOnX11, MurmlysOwnShortcutTypedIntoTheRecorderStartsNothingAndIsRefused) {
    pushToTalk_->startRecording();
    type({XK_Alt_L}, XK_d, changes(pushToTalk_));
    noPressFollows();
    EXPECT_EQ(togglePresses_, 0) << "the global shortcut took the keys typed into the recorder";
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Alt+J");
    EXPECT_TRUE(pushToTalk_->errorMessage().contains("Alt+D is already the shortcut of Toggle Mode"))
        << pushToTalk_->errorMessage().toStdString();

    // Its own shortcut typed again is no conflict.
    type({XK_Control_L, XK_Alt_L}, XK_j, changes(pushToTalk_));
    noPressFollows();
    EXPECT_EQ(pushToTalkPresses_, 0);
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Alt+J");
    EXPECT_FALSE(pushToTalk_->isRecording());

    type({XK_Alt_L}, XK_d, [&] { return togglePresses_ > 0; });
    EXPECT_EQ(togglePresses_, 1) << "the shortcuts did not come back after the recorder";

    // Escape ends a recording without a change, and the shortcuts come back as well.
    toggle_->startRecording();
    type({XK_Control_L, XK_Alt_L}, XK_j, changes(toggle_));
    noPressFollows();
    EXPECT_EQ(pushToTalkPresses_, 0);
    EXPECT_TRUE(toggle_->errorMessage().contains("already the shortcut of Push-to-Talk"));
    type({}, XK_Escape, changes(toggle_));
    EXPECT_FALSE(toggle_->isRecording());
    type({XK_Control_L, XK_Alt_L}, XK_j, [&] { return pushToTalkPresses_ > 0; });
    EXPECT_EQ(pushToTalkPresses_, 1);
}

// Toggle Mode switched off hides its shortcut, which it keeps for when it is switched on again:
// typed into Push-to-Talk's recorder, the keys are refused with where they are held and how to
// free them.
TEST_F(HotkeyTabOnX11, KeysKeptForAModeSwitchedOffAreRefusedWithTheWayToFreeThem) {
    Settings::write(*defaults_, Settings::toggleModeEnabled, false);
    ASSERT_FALSE(toggle_->isVisible());
    pushToTalk_->startRecording();
    type({XK_Alt_L}, XK_d, changes(pushToTalk_));
    EXPECT_EQ(pushToTalk_->shortcutText(), "Ctrl+Alt+J");
    EXPECT_EQ(pushToTalk_->errorMessage().toStdString(),
              "Alt+D is kept for Toggle Mode, which is switched off. Choose another shortcut, or switch Toggle Mode on "
              "and give it another one first.");
}

// Moved through with Tab, the recorder that has the keyboard focus shows it (Space would start
// it): a ring around its button that stands 3:1 from what is drawn there otherwise, in the light
// and the dark appearance, on the screen.
TEST_F(HotkeyTabOnX11, TheRecorderWithTheKeyboardFocusShowsIt) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        view_.reset();
        Appearance::apply(dark ? Appearance::Scheme::dark : Appearance::Scheme::light);
        ASSERT_NO_FATAL_FAILURE(openTab());
        const auto tabTo = [&](ShortcutRecorder* recorder) {
            for (int tabs = 0; tabs < 4 && !recorder->hasFocus(); ++tabs) {
                type({}, XK_Tab, [before = QApplication::focusWidget()] { return QApplication::focusWidget() != before; });
            }
            return recorder->hasFocus();
        };
        const auto screen = [&] {
            // The repaint the focus change asked for, drawn and on the screen before it is read back
            // (a drawing on Qt's own connection to the X server, which the grab follows).
            QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
            return view_->screen()->grabWindow(view_->winId()).toImage();
        };
        ASSERT_TRUE(tabTo(toggle_));
        const QImage focused = screen();
        ASSERT_TRUE(tabTo(pushToTalk_));
        const QImage unfocused = screen();
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR")) {
            focused.save(QDir(dir).filePath(QString("hotkeys-focus-%1.png").arg(dark ? "dark" : "light")));
        }
        // The band of three pixels around the button.
        auto* button = toggle_->findChild<QWidget*>("recorderButton");
        const QRect inner(button->mapTo(view_.get(), QPoint(0, 0)), button->size());
        const QRect outer = inner.adjusted(-3, -3, 3, 3);
        double ring = 1;
        for (int y = outer.top(); y <= outer.bottom(); ++y) {
            for (int x = outer.left(); x <= outer.right(); ++x) {
                if (inner.contains(x, y)) continue;
                ring = std::max(ring, Color::contrastRatio(QColor::fromRgb(focused.pixel(x, y)),
                                                           QColor::fromRgb(unfocused.pixel(x, y))));
            }
        }
        EXPECT_GE(ring, 3.0) << "no focus mark around the recorder";
    }
    Appearance::apply(Appearance::Scheme::noPreference);
}

}  // namespace
}  // namespace murmly
