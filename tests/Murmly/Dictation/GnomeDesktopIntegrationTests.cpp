// The dictation road on a real GNOME desktop (tools/with-desktop.sh --desktop=gnome: GNOME Shell
// headless on Wayland, Debian's desktop portal with GNOME's backend): the paste into a native GTK
// entry through the RemoteDesktop portal once the user has consented in GNOME's dialog, XWayland
// windows through XTEST without it, another X11 program's late read beside the shell's, a
// dictation stopped in Murmly's own window, a cold toggle, a refused and an unanswered consent, a
// quit while the dialog is open, and the shortcuts GNOME keeps for itself. Skipped on any other
// desktop.
#include "RealDesktopFixture.hpp"
#include "tests/support/MutterRemoteInput.hpp"

#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"

#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/ViewModels/ViewClock.hpp"
#include "Murmly/Views/Settings/ModeCard.hpp"
#include "Murmly/Views/Settings/SettingsView.hpp"
#include "Murmly/Views/Widgets/Appearance.hpp"
#include "tests/support/ShownGeometry.hpp"

#include <QClipboard>
#include <QDBusInterface>
#include <QImage>
#include <QTemporaryDir>
#include <QDBusMessage>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>

namespace murmly {
namespace {

using test::GtkEntry;
using test::waylandClipboard;

class GnomeDesktopTest : public test::RealDesktopTest {
protected:
    void SetUp() override {
        setUpOn("GNOME");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(input_.error(), "");
        input_.tap({}, XK_Escape);  // out of the overview the shell starts in
        // The desktop's portal asks GNOME's backend to show the consent dialog: Start.
        dialogs_.start("stdbuf", {"-oL", "dbus-monitor", "--session",
                                  "type='method_call',interface='org.freedesktop.impl.portal.RemoteDesktop',member='Start'"});
        ASSERT_TRUE(dialogs_.waitForStarted());
    }
    void TearDown() override {
        dialogs_.kill();
        dialogs_.waitForFinished(3000);
        // A failed case's screenshots stay for a look; a passed one's go with their folder.
        if (HasFailure()) {
            shots_.setAutoRemove(false);
            std::fprintf(stderr, "screenshots: %s\n", qPrintable(shots_.path()));
        }
        RealDesktopTest::TearDown();
    }

    void screenshot(const char* name) { input_.screenshot(shots_.filePath(QString("%1.png").arg(name))); }
    // A part of the screen as the shell shows it now.
    QImage shown(const QRect& part) {
        const QString file = shots_.filePath("shown.png");
        return input_.screenshot(file) ? QImage(file).copy(part) : QImage();
    }
    // Until `part` of the screen differs from `before` (or `limit` passed), then until it stays
    // as it is from one look to the next: what the shell shows there has changed and settled.
    void awaitChangeThenStill(const QRect& part, const QImage& before, std::chrono::milliseconds limit) {
        test::runUntil([&] { return shown(part) != before; }, limit);
        QImage last = shown(part);
        test::runUntil([&] {
            const QImage before = std::exchange(last, shown(part));
            return before == last;
        }, std::chrono::seconds(10));
    }
    // Waits for GNOME's consent dialog (the backend asked to show it, and the shell showing it),
    // then answers it with the pointer. The dialog is centred on the 1280x800 screen; Share stays
    // greyed until the switch "Allow remote interaction" is on.
    void answerConsent(bool grant) {
        const QRect buttons(420, 270, 440, 90);
        const QImage before = shown(buttons);
        ASSERT_TRUE(test::runUntil([&] {
            seenDialogs_ += QString::fromUtf8(dialogs_.readAllStandardOutput());
            return seenDialogs_.count("member=Start") > answered_;
        }, std::chrono::seconds(40))) << "no consent dialog was asked for";
        ++answered_;
        awaitChangeThenStill(buttons, before, std::chrono::seconds(3));
        screenshot(grant ? "consent" : "consent-refused");
        if (grant) {
            const QRect share(800, 275, 90, 30);
            const QImage greyed = shown(share);
            input_.click(820, 340);
            awaitChangeThenStill(share, greyed, std::chrono::seconds(3));
            input_.click(843, 289);
        } else {
            input_.click(440, 289);
        }
    }

    // A first dictation in the focused native window, whose paste asks the user's consent and
    // (the focus may have moved while the dialog waited) leaves the text on the clipboard.
    void consentAtAFirstDictation() {
        startDictation();
        answerConsent(true);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
        ASSERT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::nativeCopiedNotice));
    }

    testing::MutterRemoteInput input_;
    QProcess dialogs_;
    QString seenDialogs_;
    int answered_ = 0;
    QTemporaryDir shots_;
};

// A dictation whose paste waited for GNOME's consent dialog sends no key (the dialog does not hold
// the other windows, and Murmly cannot tell one native window from another): the text waits on the
// clipboard, and the user is told. The next dictation, asked nothing, is pasted into the entry,
// which reads the clipboard on its Ctrl+V, and the clipboard the user had comes back.
TEST_F(GnomeDesktopTest, AfterConsentTheNextDictationIsPastedIntoANativeGtkEntry) {
    GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    ASSERT_NO_FATAL_FAILURE(consentAtAFirstDictation());
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    EXPECT_EQ(waylandClipboard(), "hello world");

    QGuiApplication::clipboard()->setText("USERCLIP");
    ASSERT_EQ(waylandClipboard(), "USERCLIP");
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
    screenshot("pasted");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    // Delivered as the keys of GNOME's keymap, and read by the window: the user's clipboard is back.
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString());
    EXPECT_EQ(waylandClipboard(), "USERCLIP");
    input_.tap({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "hello world");
    EXPECT_EQ(road_.storedCount(), 2u);
}

// GNOME's consent dialog does not hold the other windows: the user turns to another one before
// answering it, a native window or an X11 one. Nothing reaches it, nor the window the dictation
// was made in; the dictation waits on the clipboard.
TEST_F(GnomeDesktopTest, AWindowTurnedToWhileTheConsentDialogWaitsGetsNothing) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "another native window" : "an X11 window");
        TextPaster::usePortalKeyboard(std::make_shared<input::PortalKeyboard>());
        GtkEntry entry;
        ASSERT_TRUE(entry.shown());
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::pasting; }, std::chrono::seconds(10)));
        // The dialog is up before the user turns away.
        ASSERT_TRUE(test::runUntil([&] {
            seenDialogs_ += QString::fromUtf8(dialogs_.readAllStandardOutput());
            return seenDialogs_.count("member=Start") > answered_;
        }, std::chrono::seconds(30)));
        std::unique_ptr<GtkEntry> other;
        std::unique_ptr<desktoptest::TextWindow> x11Window;
        if (native) {
            other = std::make_unique<GtkEntry>();
            ASSERT_TRUE(other->shown());
        } else {
            x11Window = std::make_unique<desktoptest::TextWindow>();
            ASSERT_TRUE(x11Window->waitReady());
        }
        screenshot(native ? "consent-native-meanwhile" : "consent-x11-meanwhile");
        answerConsent(true);
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
        screenshot(native ? "consent-native-after" : "consent-x11-after");
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::nativeCopiedNotice));
        EXPECT_EQ(waylandClipboard(), "hello world");
        if (native) {
            input_.tap({}, XK_Return);
            EXPECT_EQ(other->closedText(), "");
        } else {
            EXPECT_EQ(x11Window->text(), "");
            x11Window.reset();
        }
        // The entry the dictation was made in has the focus again once the other window is gone
        // (the X display's focus has left every X11 window).
        test::runUntil([] {
            try {
                return !input::FocusedWindow::query().has_value();
            } catch (const input::InputError&) {
                return false;
            }
        }, std::chrono::seconds(5));
        input_.tap({}, XK_Return);
        EXPECT_EQ(entry.closedText(), "");
        orchestrator_.reset();
    }
}

// Beside the shell, which reads each new clipboard through its own X connection (as a native
// window's paste comes), another X11 program reads every new clipboard late, after the paste keys:
// its read is never taken for the native window's. A window that reads nothing on Ctrl+V is "Not
// pasted", and the dictation stays on the clipboard.
TEST_F(GnomeDesktopTest, AnX11ProgramReadingLateIsNeverTakenForANativeWindowsPaste) {
    desktoptest::TextWindow otherProgram({"--reads-each-clipboard", "400"});
    ASSERT_TRUE(otherProgram.waitReady());
    QProcess readsNothing;
    readsNothing.start("weston-simple-shm", {});
    ASSERT_TRUE(readsNothing.waitForStarted());
    ASSERT_TRUE(test::runUntil([] {
        try {
            return !input::FocusedWindow::query().has_value();
        } catch (const input::InputError&) {
            return false;
        }
    }, std::chrono::seconds(10))) << "the native window did not get the focus";
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    ASSERT_NO_FATAL_FAILURE(consentAtAFirstDictation());
    QGuiApplication::clipboard()->setText("USERCLIP");
    ASSERT_TRUE(test::runUntil([&] { return otherProgram.readTexts().endsWith("USERCLIP"); }, std::chrono::seconds(10)));
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
    EXPECT_TRUE(test::runUntil([&] { return otherProgram.readTexts().endsWith("hello world"); }, std::chrono::seconds(10)));
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::unreadNotice));
    EXPECT_EQ(waylandClipboard(), "hello world");
    readsNothing.kill();
    readsNothing.waitForFinished(3000);
}

// A dictation stopped in Murmly's own window: its window steps aside, and the text goes to the
// window the user was in before, through the portal for a native one, through XTEST (no consent
// asked) for an X11 one; never into the X11 window used before the native one.
TEST_F(GnomeDesktopTest, ADictationStoppedInMurmlysWindowReachesTheWindowTheUserWasIn) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "an X11 window, then a native entry, then Murmly's window" : "an X11 window, then Murmly's window");
        desktoptest::TextWindow x11Window;
        ASSERT_TRUE(x11Window.waitReady());
        std::unique_ptr<GtkEntry> entry;
        if (native) {
            entry = std::make_unique<GtkEntry>();
            ASSERT_TRUE(entry->shown());
        }
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        // The desktop's consent, given at a dictation of its own.
        if (native) {
            ASSERT_NO_FATAL_FAILURE(consentAtAFirstDictation());
        }
        test::MurmlysWindow murmly;
        ASSERT_TRUE(murmly.activate());
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
        screenshot(native ? "stopped-in-murmly-native" : "stopped-in-murmly-x11");
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        EXPECT_FALSE(murmly.isVisible());
        if (native) {
            EXPECT_EQ(x11Window.text(), "") << "typed into the X11 window the user left";
            input_.tap({}, XK_Return);
            EXPECT_EQ(entry->closedText(), "hello world");
        } else {
            EXPECT_TRUE(test::runUntil([&] { return x11Window.text() == "hello world"; }, std::chrono::seconds(5)))
                << x11Window.text().toStdString();
        }
        orchestrator_.reset();
        errors_.dismiss();
    }
}

// The first dictation of a `murmly --toggle` that started Murmly, in a native window: the start
// opens no window of Murmly's (it would take the focus), and since its paste asks the desktop's
// consent, the text waits on the clipboard for the native window, typed into no other.
TEST_F(GnomeDesktopTest, AColdToggleInANativeWindowLeavesItForThatWindow) {
    desktoptest::TextWindow x11Window;
    ASSERT_TRUE(x11Window.waitReady());
    GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    test::ColdToggledMurmly murmly;
    ASSERT_TRUE(murmly.startRecording()) << murmly.log();
    screenshot("cold-toggle-recording");
    EXPECT_TRUE(desktoptest::windowsTitled("Murmly").empty()) << "the start opened Murmly's window";
    murmly.speakAndStop();
    answerConsent(true);
    test::runUntil([] { return false; }, std::chrono::seconds(3));
    screenshot("cold-toggle-pasted");
    EXPECT_EQ(x11Window.text(), "") << "typed into the X11 window the user left";
    EXPECT_EQ(waylandClipboard().toStdString(), test::ColdToggledMurmly::spoken()) << murmly.log();
    input_.tap({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "") << murmly.log();
}

// The user refuses the consent, or leaves its dialog unanswered: a native window's dictation waits
// on the clipboard and the user is told truly why; X11 windows need no consent and get theirs
// pasted all the same, with no dialog; after a refusal the next native dictation asks nothing,
// after a dialog nobody answered it asks again.
TEST_F(GnomeDesktopTest, RefusedAndUnansweredConsentLeaveNativeDictationsOnTheClipboardAndX11OnesPasted) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "unanswered");
        const auto consentLimit = std::chrono::seconds(6);
        TextPaster::usePortalKeyboard(std::make_shared<input::PortalKeyboard>(portal::DesktopPortal(),
                                                                              input::PortalKeyboard::TokenStore{}, consentLimit));
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        {
            GtkEntry entry;
            ASSERT_TRUE(entry.shown());
            startDictation();
            if (refused) answerConsent(false);
            ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }, std::chrono::seconds(40)));
            const std::string message = errors_.currentError()->description();
            EXPECT_NE(message.find(refused ? "refused" : "got no answer within 6 s"), std::string::npos) << message;
            EXPECT_EQ(message.find("failed:"), std::string::npos) << message;
            errors_.dismiss();
            ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
            EXPECT_EQ(waylandClipboard(), "hello world");
        }
        {
            QGuiApplication::clipboard()->setText("USERCLIP");
            desktoptest::TextWindow x11Window;
            ASSERT_TRUE(x11Window.waitReady());
            const auto start = std::chrono::steady_clock::now();
            startDictation();
            ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
            EXPECT_LT(std::chrono::steady_clock::now() - start, consentLimit) << "a consent dialog was waited for";
            EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
            EXPECT_TRUE(test::runUntil([&] { return x11Window.text() == "hello world"; }, std::chrono::seconds(5)))
                << x11Window.text().toStdString();
            EXPECT_EQ(waylandClipboard(), "USERCLIP");
        }
        {
            GtkEntry entry;
            ASSERT_TRUE(entry.shown());
            startDictation();
            ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
            screenshot(refused ? "refused-native-again" : "unanswered-native-again");
            // Refused: said once, the pill alone says where the text is. Unanswered: asked again.
            EXPECT_EQ(errors_.currentError().has_value(), !refused);
            EXPECT_EQ(waylandClipboard(), "hello world");
            errors_.dismiss();
        }
        orchestrator_.reset();
    }
}

// Cancel in GNOME's dialog: the dictation waits on the clipboard, where native programs read it,
// the refusal is said at that dictation only, and the next one is not asked again.
TEST_F(GnomeDesktopTest, ARefusedConsentLeavesTheTextOnTheClipboardAndIsSaidOnce) {
    GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    answerConsent(false);
    ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }, std::chrono::seconds(40)));
    const std::string message = errors_.currentError()->description();
    EXPECT_NE(message.find("refused"), std::string::npos) << message;
    errors_.dismiss();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    EXPECT_EQ(waylandClipboard(), "hello world");

    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(20)));
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    screenshot("refused-again");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::copiedNotice));
    EXPECT_EQ(waylandClipboard(), "hello world");
    EXPECT_EQ(road_.storedCount(), 2u);
}

// Quit while GNOME's dialog waits for the user: the dictation is in the history at once, and
// stays on the clipboard.
TEST_F(GnomeDesktopTest, QuittingDuringTheConsentDialogKeepsTheDictationInTheHistory) {
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    test::runUntil([] { return false; }, std::chrono::seconds(3));
    screenshot("dialog-at-quit");
    ASSERT_EQ(appState_.recordingState(), RecordingState::pasting);
    EXPECT_FALSE(orchestrator_->finishDictation(std::chrono::milliseconds(300)));
    EXPECT_EQ(road_.storedCount(), 1u);
    orchestrator_.reset();  // the paste ends with the application
    EXPECT_EQ(road_.storedCount(), 1u);
    EXPECT_EQ(waylandClipboard(), "hello world");
}

// GNOME keeps Alt+Space (its window menu): push-to-talk's default is not shown active there but
// moved, and the moved shortcut starts a dictation in an X11 window; every shortcut is said to work
// in X11 windows only.
TEST_F(GnomeDesktopTest, AltSpaceIsNotShownActiveWhereGnomeKeepsIt) {
    desktoptest::TextWindow window;
    ASSERT_TRUE(window.waitReady());
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    makeOrchestrator(true);
    std::vector<std::string> moves;
    orchestrator_->hotkeyService().onDefaultsMoved = [&moves](const std::vector<std::string>& told) { moves = told; };
    orchestrator_->configure(nullptr, &road_.history);
    ASSERT_TRUE(test::runUntil([&] { return !moves.empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(orchestrator_->hotkeyService().inactiveShortcutNotices())
        << ::testing::PrintToString(orchestrator_->hotkeyService().registrationErrors())
        << orchestrator_->hotkeyService().usesPortal();
    EXPECT_EQ(moves[0], "Alt+Space is used by another program, so Push-to-Talk is now Ctrl+Alt+Space.");
    const auto& service = orchestrator_->hotkeyService();
    EXPECT_FALSE(service.usesPortal());
    EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::toggleRecordingName));
    EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::pushToTalkName));
    ASSERT_FALSE(service.inactiveShortcutNotices().empty());
    EXPECT_EQ(service.inactiveShortcutNotices()[0], HotkeyService::onlyX11WindowsNotice);

    // Alt+Space in the X11 window is GNOME's: no dictation.
    input_.key(XK_Alt_L, true);
    input_.tap({}, XK_space);
    input_.key(XK_Alt_L, false);
    test::runUntil([] { return false; }, std::chrono::milliseconds(700));
    screenshot("alt-space");
    EXPECT_EQ(appState_.recordingState(), RecordingState::idle);
    input_.tap({}, XK_Escape);  // the window menu
    test::runUntil([] { return false; }, std::chrono::milliseconds(300));

    input_.key(XK_Control_L, true);
    input_.key(XK_Alt_L, true);
    input_.key(XK_space, true);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }, std::chrono::seconds(5)));
    input_.key(XK_space, false);
    input_.key(XK_Alt_L, false);
    input_.key(XK_Control_L, false);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    orchestrator_.reset();
}

// Shortcuts that work only in X11 windows, as GNOME 43 has them: the Hotkeys cards, with their
// longer captions, keep within the Settings window as the shell shows it, light and dark.
TEST_F(GnomeDesktopTest, TheHotkeysCardsKeepWithinTheSettingsWindow) {
    ErrorPresenter presenter;
    ViewServices services;
    services.defaults = &foundation::UserDefaults::standard();
    services.clock = &ViewClock::system();
    services.hotkeys = &hotkeys::GlobalHotkeys::shared();
    services.shortcutsOnlyInX11Windows = [](const std::string&) { return true; };
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        Appearance::apply(dark ? Appearance::Scheme::dark : Appearance::Scheme::light);
        SettingsView view(services, presenter, nullptr, {}, SettingsTab::hotkeys);
        view.show();
        ASSERT_TRUE(test::runUntil([&] { return testing::shownGeometry(view).has_value() && view.isVisible(); }));
        const auto placeOf = [&](const QWidget* card) { return QRect(card->mapTo(&view, QPoint()), card->size()); };
        // Laid out at the size the shell shows it.
        test::runUntil([&] {
            const auto cards = view.findChildren<ModeCard*>();
            const auto shown = testing::shownGeometry(view);
            return shown && shown->size() == view.size() &&
                   std::all_of(cards.begin(), cards.end(), [&](const ModeCard* card) { return view.rect().contains(placeOf(card)); });
        }, std::chrono::seconds(10));
        screenshot(dark ? "hotkeys-dark" : "hotkeys-light");
        const QRect window = view.rect();
        ASSERT_EQ(testing::shownGeometry(view)->size(), window.size());
        for (auto* card : view.findChildren<ModeCard*>()) {
            const QRect shown = placeOf(card);
            EXPECT_TRUE(window.contains(shown)) << card->objectName().toStdString() << " ends at " << shown.right();
            EXPECT_EQ(card->findChild<QLabel*>("activeLabel")->text(), "Active in X11 windows");
        }
    }
    Appearance::apply(Appearance::Scheme::light);
}

// GNOME Shell serves the desktop's notifications (from a service of its own that the bus starts):
// what Murmly tells the user there is shown, not lost.
TEST_F(GnomeDesktopTest, MurmlysNotificationsAreShownByTheShell) {
    QDBusInterface server(DesktopNotifier::serviceName, DesktopNotifier::objectPath, DesktopNotifier::serviceName);
    const QDBusMessage information = server.call("GetServerInformation");
    ASSERT_EQ(information.type(), QDBusMessage::ReplyMessage) << information.errorMessage().toStdString();
    EXPECT_EQ(information.arguments().value(0).toString(), "gnome-shell");
    QProcess monitor;
    monitor.start("dbus-monitor", {"--session", "type='error'", "interface='org.freedesktop.Notifications'"});
    ASSERT_TRUE(monitor.waitForStarted());
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    DesktopNotifier().notify(QString::fromStdString(TextPaster::noticeFor("")), "hello world");
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    screenshot("notification");
    monitor.terminate();
    monitor.waitForFinished(3000);
    const QString seen = QString::fromUtf8(monitor.readAllStandardOutput());
    EXPECT_TRUE(seen.contains("member=Notify")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("error_name=")) << seen.toStdString();
}

}  // namespace
}  // namespace murmly
