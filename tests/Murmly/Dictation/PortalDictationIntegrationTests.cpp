// The dictation road of a Wayland session, on the test desktop with the session type set to
// Wayland and the tests' own desktop portal on the private session bus: shortcuts through the
// GlobalShortcuts portal (press and release), pastes through the RemoteDesktop portal's keyboard,
// the user's consent asked once and kept by its restore token, a refusal that loses nothing, keys
// sent as key codes of the current keymap, and a paste never claimed where they could not be.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/EventLoopProgress.hpp"
#include "tests/support/FakeDesktopPortal.hpp"
#include "DictationFakes.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HistoryService.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/PermissionService.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Hotkeys/PortalShortcuts.hpp"
#include "Platform/Input/Keymap.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QClipboard>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tests/support/X11ClipboardOwner.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace murmly {
namespace {

using Key = testing::FakeDesktopPortal::Key;
using desktoptest::pasteWhileServing;
using desktoptest::readClipboardAsAnotherProgram;
using desktoptest::waitUntil;

QString clipboardText() { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }

// The focus following the pointer over the bare root window, as on a Wayland desktop whose native
// window has the keyboard. (A focus of None would discard the keys of later tests on this display.)
void focusNoX11Window() {
    Display* display = XOpenDisplay(nullptr);
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(display);
}

Key code(int evdevCode, bool pressed) { return {Key::By::keycode, evdevCode, pressed}; }

// The keymap of a desktop whose first layout has no Latin letters.
std::optional<input::Keymap> russianThenEnglish() { return input::Keymap::ofLayouts("ru,us"); }

// A keychain of the test's own for the portal's restore token.
struct TokenKeeper {
    std::string token;
    input::PortalKeyboard::TokenStore store() {
        return {[this] { return token; }, [this](const std::string& given) { token = given; }};
    }
};

class PortalDictationTest : public ::testing::Test {
protected:
    PortalDictationTest() {
        environment_.set("XDG_SESSION_TYPE", "wayland");
        auto& defaults = foundation::UserDefaults::standard();
        for (const char* key : {"llmEnabled", "toggleModeEnabled", "pushToTalkEnabled", "shortcut.toggleRecording",
                                "shortcut.pushToTalk", "shortcutsUnboundByDesktop"}) {
            defaults.remove(key);
        }
        usePortalKeyboard();
    }
    ~PortalDictationTest() override {
        focusNoX11Window();
        TextPaster::usePortalKeyboard(nullptr);
        hotkeys::GlobalHotkeys::shared().setHeldAbove({});
    }

    // A new portal keyboard for the pastes (as at a new start of Murmly), its restore token in
    // tokens_.
    void usePortalKeyboard(std::chrono::milliseconds consentWait = input::PortalKeyboard::consentLimit,
                           input::PortalKeyboard::KeymapSource keymap = russianThenEnglish) {
        TextPaster::usePortalKeyboard(
            std::make_shared<input::PortalKeyboard>(portal::DesktopPortal(), tokens_.store(), consentWait, std::move(keymap)));
    }

    // The orchestrator with the real paster.
    void makeOrchestratorThatPastes() {
        auto seams = desktop_.seams();
        seams.paste = nullptr;
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                                std::move(seams));
        orchestrator_->configure(nullptr, &road_.history);
    }

    // The orchestrator with the scripted paste, once the desktop has bound its shortcuts.
    void makeOrchestratorBoundThroughPortal() {
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                                desktop_.seams());
        orchestrator_->configure(nullptr, &road_.history);
        ASSERT_TRUE(test::runUntil([&] { return orchestrator_->hotkeyService().usesPortal(); }, std::chrono::seconds(5)))
            << ::testing::PrintToString(orchestrator_->hotkeyService().inactiveShortcutNotices());
    }

    // The orchestrator with the real paster, after a first dictation into a native window: the
    // portal's session runs, as at every paste but a run's first.
    void pasteOnceIntoANativeWindow() {
        makeOrchestratorThatPastes();
        focusNoX11Window();
        dictate();
    }

    // Records, stops and waits until the dictation is over.
    void dictate() {
        orchestrator_->startRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        orchestrator_->stopRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    }

    desktoptest::ScopedEnvironment environment_;
    std::unique_ptr<testing::FakeDesktopPortal> portal_ = std::make_unique<testing::FakeDesktopPortal>();
    TokenKeeper tokens_;
    test::ScriptedRoad road_;
    test::DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    std::unique_ptr<DictationOrchestrator> orchestrator_;
};

TEST_F(PortalDictationTest, PortalShortcutsGiveToggleAndPushToTalkWithPressAndRelease) {
    ASSERT_TRUE(portal_->registered());
    ASSERT_NO_FATAL_FAILURE(makeOrchestratorBoundThroughPortal());
    auto bound = portal_->record().boundShortcuts;
    EXPECT_EQ(bound["toggleRecording"].value("preferred_trigger").toString(), "ALT+d");
    EXPECT_EQ(bound["pushToTalk"].value("preferred_trigger").toString(), "ALT+space");
    EXPECT_TRUE(orchestrator_->hotkeyService().inactiveShortcutNotices().empty());
    // One session name at every start: a desktop that files the shortcuts under it keeps the keys
    // the user gave them.
    const auto sessions = portal_->record().openSessions;
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.begin()->endsWith(QString("/") + hotkeys::PortalShortcuts::sessionToken)) << sessions.begin()->toStdString();

    // The X11 grab is not made as well: it would fire a second time in XWayland windows.
    desktoptest::Keyboard keyboard;
    keyboard.tap(XK_Alt_L, XK_d);
    test::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(appState_.recordingState(), RecordingState::idle);

    // Push-to-talk: the press starts, the release ends and the words are pasted.
    portal_->activate("pushToTalk");
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    portal_->deactivate("pushToTalk");
    ASSERT_TRUE(test::runUntil([&] { return desktop_.pastedTexts().size() == 1 && appState_.recordingState() == RecordingState::idle; }));

    // Toggle: a press starts, its release does nothing, the next press stops.
    portal_->activate("toggleRecording");
    portal_->deactivate("toggleRecording");
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    portal_->activate("toggleRecording");
    ASSERT_TRUE(test::runUntil([&] { return desktop_.pastedTexts().size() == 2 && appState_.recordingState() == RecordingState::idle; }));
    EXPECT_EQ(desktop_.starts, 2);
    EXPECT_EQ(desktop_.stops, 2);

    // A mode switched off in the settings ignores its shortcut.
    foundation::UserDefaults::standard().set("pushToTalkEnabled", false);
    portal_->activate("pushToTalk");
    test::runUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(appState_.recordingState(), RecordingState::idle);
}

TEST_F(PortalDictationTest, WithoutThePortalTheX11ShortcutsServeAndTheUserIsToldWhatWorks) {
    // No portal at all, and one whose desktop ends the binding.
    for (const bool withPortal : {false, true}) {
        SCOPED_TRACE(withPortal);
        if (withPortal) {
            portal_ = std::make_unique<testing::FakeDesktopPortal>();
            portal_->bindAnswer = 2;
        } else {
            portal_.reset();
        }
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                            desktop_.seams());
        orchestrator_->configure(nullptr, &road_.history);
        const auto& service = orchestrator_->hotkeyService();
        ASSERT_TRUE(test::runUntil([&] { return !service.inactiveShortcutNotices().empty(); }, std::chrono::seconds(5)));
        const std::string notice = service.inactiveShortcutNotices()[0];
        EXPECT_EQ(notice.rfind(HotkeyService::onlyX11WindowsNotice, 0), 0u) << notice;
        EXPECT_EQ(notice.find("portal failed") != std::string::npos, withPortal) << notice;
        EXPECT_FALSE(service.usesPortal());
        desktoptest::Keyboard keyboard;
        keyboard.tap(XK_Alt_L, XK_d);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        keyboard.tap(XK_Alt_L, XK_d);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
        orchestrator_.reset();
    }
}

// The desktop's answer lists the shortcuts it bound; one it leaves out is bound nowhere (Plasma 5.27
// answers with none and opens its shortcut settings instead): the X11 grab serves it and the user
// is told what works where.
TEST_F(PortalDictationTest, ShortcutsTheBindAnswerLeavesOutKeepTheirX11GrabsAndTheUserIsTold) {
    struct Case {
        const char* what;
        std::set<QString> bound;
    };
    const Case cases[] = {{"none bound", {}}, {"only the toggle bound", {"toggleRecording"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        portal_.reset();
        portal_ = std::make_unique<testing::FakeDesktopPortal>();
        portal_->bindOnly = c.bound;
        foundation::UserDefaults::standard().remove("shortcutsUnboundByDesktop");  // another desktop, as it were
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                                desktop_.seams());
        orchestrator_->configure(nullptr, &road_.history);
        const auto& service = orchestrator_->hotkeyService();
        ASSERT_TRUE(test::runUntil([&] { return !service.inactiveShortcutNotices().empty(); }, std::chrono::seconds(5)));
        EXPECT_FALSE(service.usesPortal());
        const std::string notice = service.inactiveShortcutNotices()[0];
        const bool toggleByPortal = c.bound.contains("toggleRecording");
        if (toggleByPortal) {
            EXPECT_NE(notice.find("Push-to-Talk works only in X11 windows"), std::string::npos) << notice;
            EXPECT_EQ(notice.find("Toggle Mode"), std::string::npos) << notice;
        } else {
            EXPECT_EQ(notice.rfind(HotkeyService::onlyX11WindowsNotice, 0), 0u) << notice;
            EXPECT_NE(notice.find("bound none"), std::string::npos) << notice;
            // The desktop's choice, not a failure.
            EXPECT_EQ(notice.find("failed"), std::string::npos) << notice;
        }
        EXPECT_EQ(service.worksOnlyInX11Windows(HotkeyService::toggleRecordingName), !toggleByPortal);
        EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::pushToTalkName));

        // Push-to-talk, bound nowhere by the desktop, works through its X11 grab.
        desktoptest::Keyboard keyboard;
        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_space, true);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        keyboard.key(XK_space, false);
        keyboard.key(XK_Alt_L, false);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
        // The toggle: through the portal where bound (and then not grabbed as well), else by its grab.
        keyboard.tap(XK_Alt_L, XK_d);
        if (toggleByPortal) {
            test::runUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_EQ(appState_.recordingState(), RecordingState::idle);
            portal_->activate("toggleRecording");
        }
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        orchestrator_->stopRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
        orchestrator_.reset();
    }
}

// Plasma 5.27 binds none of the shortcuts, and opens its shortcut settings at every question.
// Once a desktop bound none, later starts do not ask it while it and the shortcuts stay the same:
// a changed shortcut asks again, and so does the user, whose question takes effect at once (the
// shortcut the desktop now binds is served by it alone) and is not skipped at the next start.
TEST_F(PortalDictationTest, ADesktopThatBoundNoneIsAskedAgainOnlyWhenSomethingChanged) {
    ASSERT_TRUE(portal_->registered());
    portal_->bindOnly = std::set<QString>{};
    const auto binds = [&] { return portal_->record().count("BindShortcuts"); };
    // A start, until its shortcuts are settled: bound by the desktop, or X11 grabs with a notice.
    const auto start = [&] {
        orchestrator_.reset();
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                                desktop_.seams());
        orchestrator_->configure(nullptr, &road_.history);
        const auto& service = orchestrator_->hotkeyService();
        return test::runUntil([&] { return service.usesPortal() || !service.inactiveShortcutNotices().empty(); },
                              std::chrono::seconds(5));
    };
    ASSERT_TRUE(start());
    EXPECT_EQ(binds(), 1u);
    ASSERT_TRUE(start());
    EXPECT_EQ(binds(), 1u) << "asked again at the next start";
    const auto& service = orchestrator_->hotkeyService();
    EXPECT_TRUE(service.desktopBoundNone());
    EXPECT_NE(service.inactiveShortcutNotices()[0].find(HotkeyService::boundNoneBeforeNotice), std::string::npos)
        << service.inactiveShortcutNotices()[0];
    EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::toggleRecordingName));
    desktoptest::Keyboard keyboard;
    keyboard.tap(XK_Alt_L, XK_d);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_->stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));

    // The user's new shortcut is a new question.
    hotkeys::GlobalHotkeys::shared().setShortcut(HotkeyService::toggleRecordingName, hotkeys::Shortcut{XK_d, hotkeys::Shortcut::control | hotkeys::Shortcut::alt});
    ASSERT_TRUE(start());
    EXPECT_EQ(binds(), 2u);
    ASSERT_TRUE(start());
    EXPECT_EQ(binds(), 2u);

    // The user asks again, once the desktop has keys for them.
    portal_->bindOnly.reset();
    bool answered = false;
    orchestrator_->hotkeyService().askDesktopAgain([&answered] { answered = true; });
    ASSERT_TRUE(test::runUntil([&] { return answered; }, std::chrono::seconds(5)));
    EXPECT_EQ(binds(), 3u);
    EXPECT_TRUE(orchestrator_->hotkeyService().usesPortal());
    EXPECT_FALSE(orchestrator_->hotkeyService().desktopBoundNone());
    EXPECT_TRUE(orchestrator_->hotkeyService().inactiveShortcutNotices().empty())
        << orchestrator_->hotkeyService().inactiveShortcutNotices()[0];
    EXPECT_FALSE(orchestrator_->hotkeyService().worksOnlyInX11Windows(HotkeyService::toggleRecordingName));
    keyboard.key(XK_Control_L, true);
    keyboard.tap(XK_Alt_L, XK_d);
    keyboard.key(XK_Control_L, false);
    test::runUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(appState_.recordingState(), RecordingState::idle) << "the X11 grab fired beside the desktop's binding";
    portal_->activate("toggleRecording");
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_->stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    ASSERT_TRUE(start());
    EXPECT_TRUE(orchestrator_->hotkeyService().usesPortal());
    EXPECT_EQ(binds(), 4u);
    orchestrator_.reset();
    hotkeys::GlobalHotkeys::shared().setShortcut(HotkeyService::toggleRecordingName, HotkeyService::defaultToggleRecordingShortcut());
}

// A Wayland compositor sees keys before XWayland: GNOME keeps Alt+Space (its window menu), so the
// X11 grab of push-to-talk's default succeeds and never fires. Such a default is moved as under
// X11 (once the grabs are made, after the portal's answer), and the user is told.
TEST_F(PortalDictationTest, ADefaultTheCompositorKeepsMovesAsUnderX11) {
    portal_.reset();
    environment_.set("XDG_CURRENT_DESKTOP", "GNOME");
    orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                            desktop_.seams());
    std::vector<std::string> moves;
    orchestrator_->hotkeyService().onDefaultsMoved = [&moves](const std::vector<std::string>& told) { moves = told; };
    orchestrator_->configure(nullptr, &road_.history);
    ASSERT_TRUE(test::runUntil([&] { return !moves.empty(); }, std::chrono::seconds(8)));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], "Alt+Space is used by another program, so Push-to-Talk is now Ctrl+Alt+Space.");
    const auto& service = orchestrator_->hotkeyService();
    EXPECT_TRUE(service.isActive(HotkeyService::pushToTalkName));
    EXPECT_TRUE(service.isActive(HotkeyService::toggleRecordingName));
    EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::pushToTalkName));
    EXPECT_EQ(foundation::UserDefaults::standard().string("shortcut.pushToTalk"), std::optional<std::string>("Ctrl+Alt+Space"));
    desktoptest::Keyboard keyboard;
    keyboard.key(XK_Control_L, true);
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    keyboard.key(XK_Control_L, false);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    orchestrator_.reset();
}

// Toggle Mode kept on Ctrl+V by an earlier version is not offered to the desktop as its trigger
// (there too it would catch Murmly's own paste): the desktop gives it keys of its own. The
// settings keep the user's text.
TEST_F(PortalDictationTest, APasteKeyKeptAsAShortcutIsNotOfferedToTheDesktop) {
    ASSERT_TRUE(portal_->registered());
    foundation::UserDefaults::standard().set("shortcut.toggleRecording", std::string("Ctrl+V"));
    ASSERT_NO_FATAL_FAILURE(makeOrchestratorBoundThroughPortal());
    auto bound = portal_->record().boundShortcuts;
    EXPECT_FALSE(bound["toggleRecording"].contains("preferred_trigger"))
        << bound["toggleRecording"].value("preferred_trigger").toString().toStdString();
    EXPECT_TRUE(bound["pushToTalk"].contains("preferred_trigger"));
    EXPECT_EQ(foundation::UserDefaults::standard().string("shortcut.toggleRecording"), std::optional<std::string>("Ctrl+V"));
    orchestrator_.reset();
    // The process's one component keeps its shortcuts for the tests that follow.
    hotkeys::GlobalHotkeys::shared().setShortcut(HotkeyService::toggleRecordingName,
                                                 HotkeyService::defaultToggleRecordingShortcut());
}

// The portal is asked without waiting, at the shortcuts' setup and at the check of whether pastes
// can reach other windows: one that takes every call and answers none (a hung portal service)
// never stalls the event loop, and once the question has gone unanswered (a few seconds) the
// X11 shortcuts serve and the user is told, as without a portal. One that answers gives what it
// always gave: the shortcuts bound through it, pastes through its keyboard.
TEST_F(PortalDictationTest, AHungPortalNeverStallsTheEventLoop) {
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers);
        portal_.reset();  // one service owns the name at a time
        portal_ = std::make_unique<testing::FakeDesktopPortal>();
        ASSERT_TRUE(portal_->registered());
        portal_->answers = answers;
        PermissionService permissions;
        QSignalSpy refreshed(&permissions, &PermissionService::accessibilityRefreshed);
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry,
                                                                test::desktopServices(), desktop_.seams());
        orchestrator_->configure(nullptr, &road_.history);
        permissions.refreshAccessibility();
        const auto& service = orchestrator_->hotkeyService();
        const auto shortcutsSettled = [&] {
            return service.usesPortal() || !service.inactiveShortcutNotices().empty();
        };
        // The hung portal's question waits for its time limit off the GUI thread: the event loop
        // runs while the shortcuts are still unsettled.
        if (!answers) {
            EXPECT_TRUE(testing::eventLoopRunsWhile([&] { return !shortcutsSettled(); }))
                << "the portal's question held up the event loop";
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return shortcutsSettled() && refreshed.count() == 1; }, 30000));
        EXPECT_EQ(service.usesPortal(), answers);
        EXPECT_EQ(permissions.accessibilityGranted(), answers) << permissions.accessibilityIssue().toStdString();
        if (answers) {
            EXPECT_TRUE(service.inactiveShortcutNotices().empty());
            portal_->activate("toggleRecording");
        } else {
            ASSERT_FALSE(service.inactiveShortcutNotices().empty());
            EXPECT_EQ(service.inactiveShortcutNotices()[0].rfind(HotkeyService::onlyX11WindowsNotice, 0), 0u);
            EXPECT_TRUE(permissions.accessibilityIssue().contains("Wayland"));
            desktoptest::Keyboard keyboard;
            keyboard.tap(XK_Alt_L, XK_d);
        }
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        orchestrator_->stopRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
        orchestrator_.reset();
    }
}

// Native windows get Ctrl+V through the portal, after the desktop's consent, as the key codes that
// give the keys in the current keymap, whichever of its layouts has them (here the second, the
// first being Russian); an XWayland window gets its own paste keys through XTEST, which asks
// nobody, and its clipboard back.
TEST_F(PortalDictationTest, PastesSendTheWindowsPasteKeysThroughThePortalAndConsentIsAskedOnce) {
    struct Case {
        const char* what;
        QStringList window;  // the X11 window with the focus; none: a native Wayland one
        std::vector<Key> keys;
        const char* clipboardAfter;
    };
    const Case cases[] = {
        {"XWayland terminal", {"--terminal", "gnome-terminal-server"}, {}, "before"},
        {"native window", {}, {code(KEY_LEFTCTRL, true), code(KEY_V, true), code(KEY_V, false), code(KEY_LEFTCTRL, false)}, "dictated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<desktoptest::TextWindow> window;
        if (c.window.isEmpty()) {
            focusNoX11Window();
        } else {
            window = std::make_unique<desktoptest::TextWindow>(c.window);
            ASSERT_TRUE(window->waitReady());
        }
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        ASSERT_FALSE(pasteWhileServing("dictated", true));
        EXPECT_EQ(portal_->record().keys, c.keys);
        if (window) {
            EXPECT_TRUE(waitUntil([&] { return window->text() == "dictated"; })) << window->text().toStdString();
        }
        // Restored where the window is known; a native one that read nothing did not paste (given
        // the time of a restore, which must not come).
        waitUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        waitUntil([&] { return clipboardText() == c.clipboardAfter; }, std::chrono::seconds(10));
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
    auto record = portal_->record();
    EXPECT_EQ(record.consentDialogs, 1);
    EXPECT_EQ(record.count("Start"), 1u);
    EXPECT_EQ(record.count("CreateSession"), 1u);
    ASSERT_EQ(record.selectDevicesOptions.size(), 1u);
    EXPECT_EQ(record.selectDevicesOptions[0].value("types").toUInt(), input::PortalKeyboard::keyboardDevice);
    EXPECT_EQ(record.selectDevicesOptions[0].value("persist_mode").toUInt(), input::PortalKeyboard::persistUntilRevoked);
    EXPECT_EQ(tokens_.token, "restore-token-1");

    // The next start of Murmly hands the token back: no dialog.
    usePortalKeyboard();
    focusNoX11Window();
    ASSERT_FALSE(pasteWhileServing("again", false));
    record = portal_->record();
    EXPECT_EQ(record.selectDevicesOptions.back().value("restore_token").toString(), "restore-token-1");
    EXPECT_EQ(record.consentDialogs, 1);
    EXPECT_EQ(record.keys.size(), 8u);
    // Every request was answered by a Response at the path made from our token.
    for (const auto& response : record.responses) EXPECT_TRUE(response.path.contains("/request/")) << response.path.toStdString();
}

// A portal key names no window: it goes to whatever has the focus as it arrives. So the slow
// work of the keys (the compositor's keymap, the session's start, the token from the keyring) is
// done before the last look at the focus, and only the key calls follow it: a window the user
// turns to meanwhile is seen there. The first paste of a run (the session starts) and a later one.
TEST_F(PortalDictationTest, OnlyThePortalsKeyCallsFollowTheLastLookAtTheFocus) {
    std::atomic<int> keymapReads{0};
    usePortalKeyboard(input::PortalKeyboard::consentLimit, [&keymapReads] {
        ++keymapReads;
        return russianThenEnglish();
    });
    for (const char* paste : {"the first paste of a run", "a later paste"}) {
        SCOPED_TRACE(paste);
        focusNoX11Window();
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        std::atomic<std::size_t> callsAtLastLook{0};
        std::atomic<int> keymapReadsAtLastLook{0};
        TextPaster::useBeforeKeys([&] {
            callsAtLastLook = portal_->record().calls.size();
            keymapReadsAtLastLook = keymapReads.load();
        });
        const auto failure = pasteWhileServing("dictated", true);
        TextPaster::useBeforeKeys(nullptr);
        ASSERT_FALSE(failure);
        const auto record = portal_->record();
        ASSERT_EQ(record.keys.size(), 4u);
        EXPECT_GT(keymapReadsAtLastLook.load(), 0);
        EXPECT_EQ(keymapReads.load(), keymapReadsAtLastLook.load()) << "the keymap was read after the last look at the focus";
        for (std::size_t k = callsAtLastLook; k < record.calls.size(); ++k) {
            EXPECT_TRUE(record.calls[k].endsWith(".NotifyKeyboardKeycode")) << record.calls[k].toStdString();
        }
    }
    EXPECT_EQ(portal_->record().count("Start"), 1u);
}

// The refusal is the user's choice: said at the dictation where it was made, and not raised as an
// error again at the next ones (the text is on the clipboard each time, as the pill says).
TEST_F(PortalDictationTest, ARefusedConsentLeavesTheTextOnTheClipboardIsSaidOnceAndKeepsTheHistory) {
    portal_->startAnswer = 1;
    makeOrchestratorThatPastes();
    focusNoX11Window();
    for (int dictation = 1; dictation <= 3; ++dictation) {
        SCOPED_TRACE(dictation);
        QGuiApplication::clipboard()->setText("before");
        dictate();
        if (dictation == 1) {
            ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }));
            EXPECT_EQ(errors_.currentError()->kind(), MurmlyError::Kind::pasteFailure);
            const std::string message = errors_.currentError()->description();
            EXPECT_NE(message.find("remote control was refused"), std::string::npos) << message;
            EXPECT_NE(message.find("press Ctrl+V"), std::string::npos) << message;
            errors_.dismiss();
        } else {
            test::runUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        }
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::copiedNotice));
        EXPECT_EQ(clipboardText(), "hello world");
        EXPECT_EQ(road_.storedCount(), static_cast<std::size_t>(dictation));
        EXPECT_TRUE(portal_->record().keys.empty());
    }
    // Asked once: the refusal holds until Murmly starts again.
    EXPECT_EQ(portal_->record().consentDialogs, 1);
}

// In a native Wayland window Murmly cannot tell a terminal (which does not paste on Ctrl+V) from
// any other window, but it sees whether the window read the clipboard after its Ctrl+V: one that
// did pasted, and the user's clipboard comes back; one that read nothing did not paste (a terminal,
// or keys lost on their way), so the text stays and the pill says how a terminal pastes it. Into
// an X11 window it knows, the keys go through XTEST and the pill says nothing more.
TEST_F(PortalDictationTest, APasteIntoAWindowMurmlyCannotIdentifySaysHowATerminalPastes) {
    makeOrchestratorThatPastes();
    const struct {
        const char* what;
        bool native;
        bool reads;
        std::size_t portalKeys;
        const char* notice;
        const char* clipboardAfter;
    } cases[] = {
        {"a native window that pastes", true, true, 4, "", "before"},
        {"a native terminal", true, false, 4, TextPaster::unreadNotice, "hello world"},
        {"an X11 window", false, false, 0, "", "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<desktoptest::TextWindow> window;
        if (c.native) {
            focusNoX11Window();
        } else {
            window = std::make_unique<desktoptest::TextWindow>(QStringList{});
            ASSERT_TRUE(window->waitReady());
        }
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        // The native window: once its Ctrl+V has come, it reads the clipboard (through the
        // compositor's bridge, an X11 client), as a text field does.
        std::jthread reader;
        if (c.reads) {
            reader = std::jthread([this](std::stop_token stop) {
                while (!stop.stop_requested() && portal_->record().keys.size() < 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
                if (!stop.stop_requested()) {
                    EXPECT_EQ(readClipboardAsAnotherProgram(), "hello world");
                }
            });
        }
        QSignalSpy told(orchestrator_.get(), &DictationOrchestrator::leftOnClipboard);
        dictate();
        reader = {};
        EXPECT_FALSE(errors_.currentError().has_value());
        EXPECT_EQ(portal_->record().keys.size(), c.portalKeys);
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(c.notice));
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
        // Told by a notification too, where the pill may not be seen (GNOME's overview hides it).
        EXPECT_EQ(told.size(), QString(c.notice).isEmpty() ? 0 : 1);
    }
}

// Portal keys name no window: where the focus moved into an X11 window in the instant after the
// last look at it, they land there (xterm takes Ctrl+V as ^V). The paste reads the X11 focus once
// nothing read the text: the notice names that window's keys, and xterm's Shift+Insert, which
// pastes the primary selection, finds the text there.
TEST_F(PortalDictationTest, PortalKeysThatLandedInAnX11WindowNameItsKeys) {
    makeOrchestratorThatPastes();
    desktoptest::TextWindow xterm({"--terminal", "xterm"});
    ASSERT_TRUE(xterm.waitReady());
    focusNoX11Window();
    QGuiApplication::clipboard()->setText("before");
    QGuiApplication::clipboard()->setText("selected", QClipboard::Selection);
    portal_->clearKeys();
    // The user clicks into xterm as the first key call comes.
    std::jthread mover([this, window = xterm.id()](std::stop_token stop) {
        while (!stop.stop_requested() && portal_->record().keys.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stop.stop_requested()) return;
        Display* display = XOpenDisplay(nullptr);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XCloseDisplay(display);
    });
    dictate();
    mover = {};
    const std::string notice = test::pillOf(*orchestrator_)->noticeText().toStdString();
    EXPECT_EQ(notice, "Not pasted \u2014 press Shift+Insert");
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString(), "hello world");
    // The user does as told.
    desktoptest::Keyboard().tap(XK_Shift_L, XK_Insert);
    EXPECT_TRUE(waitUntil([&] { return xterm.text() == "hello world"; })) << xterm.text().toStdString();
}

// A paste into an X11 window needs no portal: the desktop's portal is not asked (a portal service
// that hangs would hold every such paste for its time-out, the keys then reaching whatever has the
// focus by then).
TEST_F(PortalDictationTest, AnX11WindowsPasteDoesNotAskThePortal) {
    portal_->answers = false;
    desktoptest::TextWindow window;
    ASSERT_TRUE(window.waitReady());
    QGuiApplication::clipboard()->setText("before");
    const std::size_t calls = portal_->record().calls.size();
    ASSERT_FALSE(pasteWhileServing("dictated", true));
    EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
    EXPECT_EQ(portal_->record().calls.size(), calls) << portal_->record().calls.back().toStdString();
}

// A key the current keymap has none for goes as a keysym, which a desktop may drop without a word
// (Plasma 5.27 does, where the first layout lacks it): such a paste is never claimed unless the
// window read the text. The dictation stays on the clipboard, and the pill says so.
TEST_F(PortalDictationTest, APasteWhoseKeysTheKeymapLacksIsNeverClaimedAndKeepsTheText) {
    struct Case {
        const char* what;
        input::PortalKeyboard::KeymapSource keymap;
    };
    const Case keymaps[] = {
        {"no keymap from the compositor", [] { return std::optional<input::Keymap>(); }},
        {"no Latin layout", [] { return input::Keymap::ofLayouts("ru"); }},
    };
    for (const Case& c : keymaps) {
        SCOPED_TRACE(c.what);
        usePortalKeyboard(input::PortalKeyboard::consentLimit, c.keymap);
        makeOrchestratorThatPastes();
        focusNoX11Window();
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        dictate();
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::unreadNotice));
        const auto keys = portal_->record().keys;
        EXPECT_TRUE(std::count(keys.begin(), keys.end(), Key{Key::By::keysym, XK_v, true})) << keys.size() << " keys";
        waitUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_EQ(clipboardText(), "hello world");
    }
    EXPECT_EQ(road_.storedCount(), 2u);
}

// A consent dialog nobody answers does not hold the dictation: after the limit the dialog is
// closed, the paste fails with the text on the clipboard and the user is told; the next paste asks
// again.
TEST_F(PortalDictationTest, AnUnansweredConsentDialogEndsThePasteAfterItsLimit) {
    portal_->startDialogCloses = false;
    usePortalKeyboard(std::chrono::seconds(1));
    makeOrchestratorThatPastes();
    focusNoX11Window();
    QGuiApplication::clipboard()->setText("before");
    dictate();
    ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }));
    EXPECT_EQ(errors_.currentError()->kind(), MurmlyError::Kind::pasteFailure);
    const std::string message = errors_.currentError()->description();
    EXPECT_NE(message.find("got no answer within 1 s"), std::string::npos) << message;
    EXPECT_EQ(message.find("failed:"), std::string::npos) << "nothing failed, the user did not answer: " << message;
    EXPECT_NE(message.find("press Ctrl+V"), std::string::npos) << message;
    errors_.dismiss();
    EXPECT_EQ(clipboardText(), "hello world");
    EXPECT_EQ(road_.storedCount(), 1u);
    EXPECT_GE(portal_->record().count("Close"), 1u);  // the request or its session: the dialog goes
    dictate();
    EXPECT_EQ(portal_->record().consentDialogs, 2);
}

// Quitting while the consent dialog is open: the dictation is in the history before anything
// waits for the paste, which ends with the application.
TEST_F(PortalDictationTest, QuittingDuringTheConsentDialogKeepsTheDictationInTheHistory) {
    portal_->startDialogCloses = false;
    makeOrchestratorThatPastes();
    focusNoX11Window();
    orchestrator_->startRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_->stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return portal_->record().count("Start") == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(appState_.recordingState(), RecordingState::pasting);
    EXPECT_FALSE(orchestrator_->finishDictation(std::chrono::milliseconds(300)));
    EXPECT_EQ(road_.storedCount(), 1u);
    orchestrator_.reset();  // ends the paste, as the end of the application does
    EXPECT_EQ(road_.storedCount(), 1u);
    EXPECT_EQ(clipboardText(), "hello world");
}

// A quit while the dialog is open ends the paste: no key is sent, and the text stays on the
// clipboard.
TEST_F(PortalDictationTest, QuittingWhileTheConsentDialogIsOpenEndsThePasteAndKeepsTheText) {
    portal_->startDialogCloses = false;
    focusNoX11Window();
    std::stop_source quitting;
    std::thread quit([&] {
        while (portal_->record().count("Start") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        quitting.request_stop();
    });
    const auto failure = pasteWhileServing("not lost at quit", true, quitting.get_token());
    quit.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
    EXPECT_EQ(clipboardText(), "not lost at quit");
    EXPECT_TRUE(portal_->record().keys.empty());
}

// The user takes a while to answer the desktop's consent dialog, which does not hold the other
// windows: meanwhile they may turn to another one, a native window Murmly cannot tell from the one
// the dictation was for, or an X11 window. Nothing is sent wherever the focus is then; the
// dictation waits on the clipboard and the user is told, and the next dictation pastes at once.
// A saved consent the desktop no longer honours (revoked, or the desktop's store reset) shows the
// dialog again, like a first start.
TEST_F(PortalDictationTest, ADictationWhoseKeysWaitedForTheUsersConsentSendsNoKeyAnywhere) {
    portal_->startAnswerDelay = input::PortalKeyboard::quickestAnswer * 3;
    makeOrchestratorThatPastes();
    const struct {
        const char* what;
        const char* savedToken;
        bool x11WindowMeanwhile;
    } cases[] = {
        {"the native window", "", false},
        {"an X11 window clicked meanwhile", "", true},
        {"a saved consent the desktop no longer honours", "revoked-token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool x11WindowMeanwhile = c.x11WindowMeanwhile;
        tokens_.token = c.savedToken;
        usePortalKeyboard();
        portal_->clearKeys();
        focusNoX11Window();
        QGuiApplication::clipboard()->setText("before");
        QSignalSpy told(orchestrator_.get(), &DictationOrchestrator::leftOnClipboard);
        orchestrator_->startRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        const int dialogs = portal_->record().consentDialogs;
        orchestrator_->stopRecording();
        ASSERT_TRUE(test::runUntil([&] { return portal_->record().consentDialogs > dialogs; }));
        std::unique_ptr<desktoptest::TextWindow> window;
        if (x11WindowMeanwhile) {
            window = std::make_unique<desktoptest::TextWindow>(QStringList{});
            ASSERT_TRUE(window->waitReady());
        }
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        EXPECT_TRUE(portal_->record().keys.empty());
        if (window) {
            waitUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_EQ(window->text(), "");
        }
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::nativeCopiedNotice));
        ASSERT_EQ(told.size(), 1);
        EXPECT_EQ(told[0][1].toString(), QString(TextPaster::askedConsentMessage));
        EXPECT_EQ(clipboardText(), "hello world");
    }
    // Consent given, the next dictation goes at once.
    focusNoX11Window();
    dictate();
    EXPECT_EQ(portal_->record().keys.size(), 4u);
}

// A clipboard manager reads every new clipboard, keys or none, and a native window's read cannot
// be told from it. Here one reads each new clipboard 100 ms after it changed: a terminal that
// reads nothing is still "Not pasted", and a window that pastes is not claimed either (the
// manager might read again), so that a manager's read never takes the dictation off the
// clipboard. Each row alone, the terminal first: nothing learned of one paste decides the next.
TEST_F(PortalDictationTest, AClipboardManagersReadsAreNeverTakenForANativeWindowsPaste) {
    makeOrchestratorThatPastes();
    std::atomic<int> managerReads{0};
    std::vector<std::jthread> manager;
    auto reading = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard) return;
        QTimer::singleShot(100, [&] {
            manager.emplace_back([&] {
                readClipboardAsAnotherProgram();
                ++managerReads;
            });
        });
    });
    const struct {
        const char* what;
        bool reads;
        const char* notice;
        int notifications;  // a notification for "Not pasted"; the pill alone says "Sent"
    } cases[] = {
        {"a native terminal", false, TextPaster::unreadNotice, 1},
        {"a native window that pastes", true, TextPaster::unconfirmedNotice, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        focusNoX11Window();
        portal_->clearKeys();
        const int seen = managerReads;
        QGuiApplication::clipboard()->setText("before");
        ASSERT_TRUE(test::runUntil([&] { return managerReads > seen; }));
        std::jthread window;
        if (c.reads) {
            window = std::jthread([this](std::stop_token stop) {
                while (!stop.stop_requested() && portal_->record().keys.size() < 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
                if (!stop.stop_requested()) {
                    EXPECT_EQ(readClipboardAsAnotherProgram(), "hello world");
                }
            });
        }
        QSignalSpy told(orchestrator_.get(), &DictationOrchestrator::leftOnClipboard);
        dictate();
        window = {};
        // Given the time of a restore, which must not come.
        test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_FALSE(errors_.currentError().has_value());
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(c.notice));
        EXPECT_EQ(told.size(), c.notifications);
        EXPECT_EQ(clipboardText(), "hello world");
    }
    QObject::disconnect(reading);
    test::runUntil([&] { return false; }, std::chrono::milliseconds(300));
    manager.clear();
}

// A clipboard manager that keeps the clipboard: it reads each new one at once and then owns the
// clipboard with the same text, served as it came or changed, so a window's paste reads it from
// the manager.
class KeepingManager {
public:
    using ServedAgain = testing::X11ClipboardOwner::ServedAgain;
    explicit KeepingManager(ServedAgain served = ServedAgain::asItCame) : served_(served) {}
    ~KeepingManager() { taking_ = {}; }
    KeepingManager(const KeepingManager&) = delete;
    KeepingManager& operator=(const KeepingManager&) = delete;
    // Reads the clipboard (the GUI thread must serve it meanwhile), and owns it with that text.
    void takeOver() {
        taking_ = std::jthread([this] {
            const std::string text = readClipboardAsAnotherProgram();
            copy_.emplace(testing::X11ClipboardOwner::servedAgain(text, served_));
            took_ = true;
        });
    }
    bool took() const { return took_; }

private:
    const ServedAgain served_;
    std::optional<testing::X11ClipboardOwner> copy_;
    std::atomic<bool> took_{false};
    std::jthread taking_;
};

// A manager that takes the clipboard over: the window's paste reads the manager's copy, so no
// read of Murmly's can be counted. That is no sign of a paste that did not happen: no "Not
// pasted", no claim either, the dictation is not taken off the clipboard, and the user is told
// that the clipboard they had was not put back. The manager's copy is told by its text, whatever
// type it serves it as, and a line end added: it is no newer copy of the user's.
TEST_F(PortalDictationTest, AManagerThatTakesTheClipboardOverDoesNotMakeARealPasteNotPasted) {
    makeOrchestratorThatPastes();
    using ServedAgain = KeepingManager::ServedAgain;
    const struct {
        const char* what;
        ServedAgain served;
        const char* clipboardAfter;
    } cases[] = {
        {"served as it came", ServedAgain::asItCame, "hello world"},
        {"served as text/plain alone", ServedAgain::plainTextOnly, "hello world"},
        {"served with a line end added", ServedAgain::withALineEnd, "hello world\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        focusNoX11Window();
        portal_->clearKeys();
        QGuiApplication::clipboard()->setText("before");
        KeepingManager manager(c.served);
        QClipboard* clipboard = QGuiApplication::clipboard();
        auto keeping = QObject::connect(clipboard, &QClipboard::changed, [&](QClipboard::Mode mode) {
            const bool dictation = clipboard->ownsClipboard() && clipboard->text() == "hello world";
            if (mode == QClipboard::Clipboard && dictation) manager.takeOver();
        });
        std::string pasted;
        std::atomic<bool> read{false};
        std::jthread window([&](std::stop_token stop) {
            while (!stop.stop_requested() && (portal_->record().keys.size() < 4 || !manager.took())) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (stop.stop_requested()) return;
            pasted = readClipboardAsAnotherProgram();
            read = true;
        });
        dictate();
        // Once the clipboard is taken over the paste waits for no read: the window reads from the
        // manager, maybe after the dictation ended.
        EXPECT_TRUE(test::runUntil([&] { return read.load(); }, std::chrono::seconds(10)));
        window = {};
        QObject::disconnect(keeping);
        EXPECT_TRUE(manager.took());
        // The tests' window asks for UTF8_STRING alone.
        EXPECT_EQ(pasted, c.served == ServedAgain::plainTextOnly ? "<refused>" : c.clipboardAfter);
        EXPECT_FALSE(errors_.currentError().has_value());
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::takenOverNotice));
        test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
}

// The desktop's clipboard manager named on the session bus (Klipper's or GNOME Shell's name),
// for the scope.
class NamedManager {
public:
    explicit NamedManager(const char* name) : name_(name) { QDBusConnection::sessionBus().registerService(name_); }
    ~NamedManager() { QDBusConnection::sessionBus().unregisterService(name_); }
    NamedManager(const NamedManager&) = delete;
    NamedManager& operator=(const NamedManager&) = delete;

private:
    QString name_;
};

// A reader of the clipboard through the compositor, as the native windows of these tests read
// (a client of this process): each new clipboard read at the given times after it changed, as a
// manager reads it (late, once or twice in a row) or a poller (again and again).
class ReaderThroughTheCompositor {
public:
    explicit ReaderThroughTheCompositor(std::vector<int> afterChange) {
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &context_, [this, afterChange](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard) return;
            for (const int after : afterChange) {
                QTimer::singleShot(after, &context_, [this] {
                    ++pending_;
                    readers_.emplace_back([this] {
                        readClipboardAsAnotherProgram();
                        ++reads_;
                        --pending_;
                    });
                });
            }
        });
    }
    // A read under way needs this thread to serve the clipboard to end.
    ~ReaderThroughTheCompositor() {
        QObject::disconnect(QGuiApplication::clipboard(), nullptr, &context_, nullptr);
        test::runUntil([this] { return pending_ == 0; });
    }
    ReaderThroughTheCompositor(const ReaderThroughTheCompositor&) = delete;
    ReaderThroughTheCompositor& operator=(const ReaderThroughTheCompositor&) = delete;
    int reads() const { return reads_; }

private:
    std::atomic<int> reads_{0};
    std::atomic<int> pending_{0};
    std::vector<std::jthread> readers_;
    QObject context_;  // ends the reads not yet due with the reader
};

// The native window of these tests: after its Ctrl+V (the portal's four key events) it reads the
// clipboard through the compositor where it pastes, or reads nothing (a terminal).
std::jthread nativeWindow(testing::FakeDesktopPortal& portal, bool pastes) {
    if (!pastes) return {};
    return std::jthread([&portal](std::stop_token stop) {
        while (!stop.stop_requested() && portal.record().keys.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!stop.stop_requested()) {
            EXPECT_EQ(readClipboardAsAnotherProgram(), "hello world");
        }
    });
}

// A native window that reads nothing (a terminal): "Not pasted", the dictation kept; one that
// pastes: "Pasted", the user's clipboard back.
struct NativeWindowCase {
    const char* what;
    bool pastes;
    const char* notice;
    const char* clipboardAfter;
};
const NativeWindowCase readsNothingOrPastes[] = {
    {"a native window that reads nothing", false, TextPaster::unreadNotice, "hello world"},
    {"a native window that pastes", true, "", "before"},
};

// The desktop's clipboard manager, named on the bus, reads the new clipboard later than the paste
// waits for it (a loaded session): its reads are still to come at the keys, so no read after them
// is taken for the window's paste, and the dictation stays on the clipboard.
TEST_F(PortalDictationTest, ANamedManagerLaterThanTheWaitIsNeverTakenForTheWindowsPaste) {
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    const NamedManager klipper("org.kde.klipper");
    const ReaderThroughTheCompositor manager({700, 770});
    portal_->clearKeys();
    QGuiApplication::clipboard()->setText("before");
    ASSERT_TRUE(test::runUntil([&] { return manager.reads() == 2; }));
    dictate();
    ASSERT_TRUE(test::runUntil([&] { return manager.reads() >= 4; }));  // its reads of the dictation too
    test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
    EXPECT_EQ(portal_->record().keys.size(), 4u);
    const QString notice = test::pillOf(*orchestrator_)->noticeText();
    EXPECT_TRUE(notice == TextPaster::unconfirmedNotice || notice == TextPaster::unreadNotice) << notice.toStdString();
    EXPECT_EQ(clipboardText(), "hello world");
}

// The focus moved from an X11 window to a native one right before the keys: the paste decided
// anew for the native window waits for the desktop's manager (GNOME Shell, reading late) as a
// first decision does, so the manager's read is not taken for the window's. A window that reads
// nothing is "Not pasted"; one that pastes is "Pasted" and the user's clipboard comes back.
TEST_F(PortalDictationTest, APasteDecidedAnewForANativeWindowWaitsForTheOtherReadersFirst) {
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    const NamedManager shell("org.gnome.Shell");
    const ReaderThroughTheCompositor manager({250});
    for (const NativeWindowCase& c : readsNothingOrPastes) {
        SCOPED_TRACE(c.what);
        desktoptest::TextWindow window;
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        std::atomic<int> looks{0};
        TextPaster::useBeforeKeys([&looks] {
            if (looks++ == 0) focusNoX11Window();
        });
        std::jthread reader = nativeWindow(*portal_, c.pastes);
        dictate();
        TextPaster::useBeforeKeys(nullptr);
        reader = {};
        test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_EQ(portal_->record().keys.size(), 4u);
        EXPECT_EQ(window.text(), "");
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(c.notice));
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
}

// The Wayland display's socket served by this process, as the compositor serves it: each
// connection is ended at once, so that no Wayland client here waits on it. WAYLAND_DISPLAY names
// it meanwhile.
class CompositorSocket {
public:
    CompositorSocket() {
        const std::string path = folder_.filePath("wayland-test").toStdString();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
        EXPECT_EQ(::listen(listener_, 16), 0);
        environment_.set("WAYLAND_DISPLAY", path);
        ending_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd waiting{listener_, POLLIN, 0};
                if (::poll(&waiting, 1, 20) <= 0) continue;
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) ::close(client);
            }
        });
    }
    ~CompositorSocket() {
        ending_ = {};
        ::close(listener_);
    }
    CompositorSocket(const CompositorSocket&) = delete;
    CompositorSocket& operator=(const CompositorSocket&) = delete;

private:
    QTemporaryDir folder_;
    desktoptest::ScopedEnvironment environment_;
    int listener_ = -1;
    std::jthread ending_;
};

// The compositor owns the X display's window manager selection, as GNOME Shell does under
// XWayland, and serves the Wayland display: its process is the one a native window's paste reads
// the X11 clipboard through.
class CompositorConnection {
public:
    CompositorConnection() : display_(XOpenDisplay(nullptr)) {
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False), window_, CurrentTime);
        XSync(display_, False);
    }
    ~CompositorConnection() { XCloseDisplay(display_); }
    CompositorConnection(const CompositorConnection&) = delete;
    CompositorConnection& operator=(const CompositorConnection&) = delete;

private:
    CompositorSocket socket_;
    Display* display_;
    Window window_;
};

// Beside the shell (which reads each new clipboard through its own connection), another X11
// program reads every new clipboard late, after the keys: its read is never the native window's
// paste. A window that reads nothing is "Not pasted"; one that pastes is "Pasted".
TEST_F(PortalDictationTest, AnotherX11ProgramsReadIsNeverANativeWindowsPaste) {
    const CompositorConnection compositor;
    const NamedManager shell("org.gnome.Shell");
    const ReaderThroughTheCompositor shellReads({30});
    desktoptest::TextWindow otherProgram({"--reads-each-clipboard", "400"});
    ASSERT_TRUE(otherProgram.waitReady());
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    for (const NativeWindowCase& c : readsNothingOrPastes) {
        SCOPED_TRACE(c.what);
        QGuiApplication::clipboard()->setText("before");
        ASSERT_TRUE(test::runUntil([&] { return otherProgram.readTexts().endsWith("before"); }));
        portal_->clearKeys();
        std::jthread reader = nativeWindow(*portal_, c.pastes);
        dictate();
        reader = {};
        EXPECT_TRUE(test::runUntil([&] { return otherProgram.readTexts().endsWith("hello world"); }));
        test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_EQ(portal_->record().keys.size(), 4u);
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(c.notice));
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
}

// Another program owns the window manager selection (a window manager started under XWayland, or
// any client that took it) beside the compositor, which reads for the native window: its process
// is not taken for the compositor's, and the window's paste is never "Not pasted".
TEST_F(PortalDictationTest, AnotherProgramOwningTheWindowManagerSelectionNeverMakesAPasteNotPasted) {
    const CompositorSocket compositor;
    desktoptest::TextWindow windowManager({"--window-manager-selection"});
    ASSERT_TRUE(windowManager.waitReady());
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    QGuiApplication::clipboard()->setText("before");
    portal_->clearKeys();
    std::jthread reader = nativeWindow(*portal_, true);
    dictate();
    reader = {};
    test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
    EXPECT_EQ(portal_->record().keys.size(), 4u);
    const QString notice = test::pillOf(*orchestrator_)->noticeText();
    EXPECT_TRUE(notice.isEmpty() || notice == TextPaster::unconfirmedNotice) << notice.toStdString();
    EXPECT_EQ(clipboardText(), notice.isEmpty() ? "before" : "hello world");
}

// A poller reads the clipboard again and again (here every 0.5 s or 1 s, its first read of the
// dictation after the keys): a native window that reads nothing is never "Pasted" beside it and
// keeps the dictation on the clipboard; one that pastes is "Pasted" or "Sent", never "Not pasted".
TEST_F(PortalDictationTest, APollersReadsAreNeverTakenForANativeWindowsPaste) {
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    const struct {
        const char* what;
        std::vector<int> reads;
        bool pastes;
    } cases[] = {
        {"every 0.5 s, a window that reads nothing", {250, 750, 1250, 1750, 2250, 2750}, false},
        {"every 1 s, a window that reads nothing", {250, 1250, 2250, 3250}, false},
        {"every 0.5 s, a window that pastes", {250, 750, 1250, 1750, 2250, 2750}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReaderThroughTheCompositor poller(c.reads);
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        std::jthread reader = nativeWindow(*portal_, c.pastes);
        dictate();
        reader = {};
        test::runUntil([] { return false; }, TextPaster::restoreDelay + std::chrono::milliseconds(300));
        EXPECT_EQ(portal_->record().keys.size(), 4u);
        const QString notice = test::pillOf(*orchestrator_)->noticeText();
        if (c.pastes) {
            EXPECT_TRUE(notice.isEmpty() || notice == TextPaster::unconfirmedNotice) << notice.toStdString();
            EXPECT_EQ(clipboardText(), notice.isEmpty() ? "before" : "hello world");
        } else {
            EXPECT_FALSE(notice.isEmpty());
            EXPECT_EQ(clipboardText(), "hello world");
        }
    }
}

// A poller reading the clipboard on its own clock, whatever changed (a loop around `wl-paste` every
// 1.5 to 3 s, slower than a manager's reads): its read may land right after the keys, as a
// window's does. Its clock is set right before the keys here, so that its read lands at a chosen
// moment after them: at once, as late as a window may read, and later. A native window that reads
// nothing is never "Pasted" beside it, and keeps the dictation on the clipboard; one that pastes
// is "Pasted" or "Sent", never "Not pasted".
TEST_F(PortalDictationTest, APollerOnItsOwnClockIsNeverTakenForANativeWindowsPaste) {
    using std::chrono::milliseconds;
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    const struct {
        milliseconds readAfterKeys;
        bool pastes;
    } cases[] = {
        {milliseconds(30), false},
        {milliseconds(350), false},
        {milliseconds(1000), false},
        {milliseconds(350), true},
    };
    for (const milliseconds period : {milliseconds(1500), milliseconds(2000), milliseconds(3000)}) {
        desktoptest::ClipboardManager poller(desktoptest::ClipboardManager::Habit::polls, period);
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "every " << period.count() << " ms, read "
                                              << c.readAfterKeys.count() << " ms after the keys, "
                                              << (c.pastes ? "a window that pastes" : "one reading nothing"));
            QGuiApplication::clipboard()->setText("before");
            portal_->clearKeys();
            const milliseconds after = c.readAfterKeys;
            TextPaster::useBeforeKeys([&] { poller.readNextAt(std::chrono::steady_clock::now() + after); });
            std::jthread reader = nativeWindow(*portal_, c.pastes);
            dictate();
            TextPaster::useBeforeKeys(nullptr);
            reader = {};
            EXPECT_EQ(portal_->record().keys.size(), 4u);
            const QString notice = test::pillOf(*orchestrator_)->noticeText();
            if (c.pastes) {
                EXPECT_TRUE(notice.isEmpty() || notice == TextPaster::unconfirmedNotice)
                    << notice.toStdString();
                EXPECT_EQ(clipboardText(), notice.isEmpty() ? "before" : "hello world");
            } else {
                EXPECT_FALSE(notice.isEmpty());
                EXPECT_EQ(clipboardText(), "hello world");
            }
        }
    }
}

// The user copies something a moment after a native window pasted, while the paste still watches
// for other readers: the paste stays a paste. A newer copy stays on the clipboard and nothing is
// said of it; the dictated text itself copied is no newer copy (it is the dictation, as a
// manager's copy would be), and the user's clipboard comes back.
TEST_F(PortalDictationTest, ACopyMadeAfterANativeWindowsReadLeavesItsPasteAPaste) {
    ASSERT_NO_FATAL_FAILURE(pasteOnceIntoANativeWindow());
    const struct {
        const char* what;
        const char* copied;
        const char* clipboardAfter;
    } cases[] = {
        {"a newer copy", "newer copy", "newer copy"},
        {"the dictated text copied", "hello world", "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QGuiApplication::clipboard()->setText("before");
        portal_->clearKeys();
        std::optional<testing::X11ClipboardOwner> copy;
        std::atomic<bool> copied{false};
        std::jthread window([&](std::stop_token stop) {
            while (!stop.stop_requested() && portal_->record().keys.size() < 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (stop.stop_requested()) return;
            EXPECT_EQ(readClipboardAsAnotherProgram(), "hello world");
            // The user reads, selects and copies.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            copy.emplace(testing::X11ClipboardOwner::Offer{.text = c.copied});
            copied = true;
        });
        QSignalSpy told(orchestrator_.get(), &DictationOrchestrator::clipboardNotKept);
        dictate();
        ASSERT_TRUE(test::runUntil([&] { return copied.load(); }));
        window = {};
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString());
        EXPECT_EQ(told.size(), 0);
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
}

// The tests' portal is the only one on the private bus, whatever portals the machine has
// installed; and a second service for a taken name fails at once, naming who holds it, instead of
// leaving a test waiting on a service that is not its own.
TEST_F(PortalDictationTest, TheTestDesktopStartsNoPortalOfItsOwnAndATakenNameFailsAtOnce) {
    const QDBusReply<QStringList> activatable = QDBusConnection::sessionBus().interface()->activatableServiceNames();
    ASSERT_TRUE(activatable.isValid());
    EXPECT_FALSE(activatable.value().contains("org.freedesktop.portal.Desktop")) << activatable.value().join(' ').toStdString();
    try {
        testing::FakeDesktopPortal second;
        ADD_FAILURE() << "a second portal took the name";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("org.freedesktop.portal.Desktop"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("pid " + std::to_string(getpid())), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace murmly
