// The dictation road on a real KDE desktop (tools/with-desktop.sh --desktop=kde: KWin of Plasma
// 5.27 on Wayland, Debian's desktop portal with KDE's backend): the GlobalShortcuts portal's answer
// to Murmly's shortcuts, a dictation into a native window after the user copied something else,
// one stopped in Murmly's own window, a cold toggle, dictations with a first keyboard layout
// that has no Latin letters, pastes beside Plasma's clipboard (Klipper, which reads every new
// clipboard), and the focus moved around the paste keys. Keys reach windows through a
// RemoteDesktop portal session of the test's own, which KDE grants without a dialog. Skipped on
// any other desktop.
#include "RealDesktopFixture.hpp"
#include "tests/support/ShownGeometry.hpp"

#include "Murmly/App/ClipboardKeeper.hpp"
#include "Murmly/Views/StatusPill/StatusBarPanel.hpp"

#include <QClipboard>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QFile>
#include <QProcessEnvironment>
#include <QScreen>

#include "Platform/Input/AccessibilityTrust.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/Keymap.hpp"
#include "Platform/Portal/KWinActiveWindow.hpp"
#include "Platform/Portal/KnownClipboardManager.hpp"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "Platform/Input/X11Selection.hpp"
#include "tests/support/X11ClipboardOwner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmly {
namespace {

class KdeDesktopTest : public test::RealDesktopTest {
protected:
    void SetUp() override { setUpOn("KDE"); }
    void TearDown() override {
        TextPaster::useBeforeKeys(nullptr);
        if (layoutsChanged_) useLayouts("us");
        // A failed case's screenshots stay for a look; a passed one's go with their folder.
        if (HasFailure() && !QDir(shots_.path()).isEmpty()) {
            shots_.setAutoRemove(false);
            std::fprintf(stderr, "screenshots: %s\n", qPrintable(shots_.path()));
        }
        RealDesktopTest::TearDown();
    }

    // Plasma's keyboard layouts (comma-separated), as its settings set them: written to KWin's
    // kxkbrc, which KWin then reads again. True once the Wayland seat's keymap has them, the
    // first one named `firstName`.
    bool useLayouts(const QString& layouts, const std::string& firstName = "English (US)") {
        QFile config(QProcessEnvironment::systemEnvironment().value("MURMLY_KDE_CONFIG_HOME") + "/kxkbrc");
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
        config.write(("[Layout]\nLayoutList=" + layouts + "\nUse=true\n").toUtf8());
        config.close();
        layoutsChanged_ = true;
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal("/Layouts", "org.kde.keyboard", "reloadConfig"));
        return test::runUntil(
            [&] {
                const std::optional<input::Keymap> keymap = input::Keymap::ofWaylandSeat();
                return keymap && keymap->layoutNames().size() == static_cast<std::size_t>(layouts.count(',') + 1) &&
                       keymap->layoutNames().front() == firstName;
            },
            std::chrono::seconds(10));
    }

    // The user's keys, through the test's own portal session, from a worker (the portal call
    // blocks, and this thread must keep serving the clipboard).
    void press(std::vector<unsigned long> modifiers, unsigned long key) {
        std::exception_ptr failure;
        std::atomic<bool> done{false};
        std::thread user([&] {
            try {
                keys_.postKeys(modifiers, key);
            } catch (...) {
                failure = std::current_exception();
            }
            done = true;
        });
        test::runUntil([&] { return done.load(); }, std::chrono::seconds(30));
        user.join();
        if (failure) std::rethrow_exception(failure);
    }

    // The screen as KWin shows it (its ScreenShot2 interface, which the test desktop opens to
    // every client), as <name>.png in the case's folder of screenshots.
    void screenshot(const char* name) {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        QDBusMessage call = QDBusMessage::createMethodCall("org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                                           "org.kde.KWin.ScreenShot2", "CaptureWorkspace");
        call << QVariantMap{} << QVariant::fromValue(QDBusUnixFileDescriptor(pipe[1]));
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call);
        ::close(pipe[1]);
        QByteArray pixels;
        char buffer[65536];
        pollfd readable{pipe[0], POLLIN, 0};
        while (::poll(&readable, 1, 5000) == 1) {
            const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
            if (got <= 0) break;
            pixels.append(buffer, got);
        }
        ::close(pipe[0]);
        pending.waitForFinished();
        const auto image = qdbus_cast<QVariantMap>(pending.reply().arguments().value(0));
        const int width = image.value("width").toInt(), height = image.value("height").toInt();
        const int stride = image.value("stride").toInt();
        if (width <= 0 || pixels.size() < qsizetype(stride) * height) return;
        QImage(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride,
               QImage::Format(image.value("format").toInt()))
            .save(shots_.filePath(QString("%1.png").arg(name)));
    }

    // The focus to the window whose class or program name is `name` (a native one too), as the
    // user's click gives it: a KWin script of the test's own. From any thread; true once KWin
    // names that window active.
    static bool activate(const std::string& name) {
        QTemporaryFile script;
        if (!script.open()) return false;
        script.write(QString(R"(for (const w of workspace.clientList()) {
    if (w.resourceClass === "%1" || w.resourceName === "%1") workspace.activeClient = w;
})").arg(QString::fromStdString(name)).toUtf8());
        script.flush();
        QDBusConnection bus = QDBusConnection::sessionBus();
        const auto scripting = [&](const char* method, const QVariantList& arguments) {
            QDBusMessage call = QDBusMessage::createMethodCall("org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", method);
            call.setArguments(arguments);
            return bus.call(call);
        };
        const QString plugin = "murmly-test-activate-" + QString::number(++scripts_);
        scripting("loadScript", {script.fileName(), plugin});
        scripting("start", {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool active = false;
        while (!active && std::chrono::steady_clock::now() < deadline) {
            const auto window = portal::KWinActiveWindow::query();
            active = window && (window->resourceClass == name || window->resourceName == name);
        }
        scripting("unloadScript", {plugin});
        return active;
    }

    input::PortalKeyboard keys_;
    bool layoutsChanged_ = false;
    QTemporaryDir shots_;

private:
    static inline std::atomic<int> scripts_{0};
};

// Plasma 5.27 answers BindShortcuts with no shortcut bound: Murmly keeps its X11 shortcuts (Alt+D
// starts a dictation in an X11 window) and says they work only there.
TEST_F(KdeDesktopTest, ShortcutsThePortalLeavesUnboundKeepTheirX11Grabs) {
    desktoptest::TextWindow window;
    ASSERT_TRUE(window.waitReady());
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    makeOrchestrator(true);
    orchestrator_->configure(nullptr, &road_.history);
    const auto& service = orchestrator_->hotkeyService();
    ASSERT_TRUE(test::runUntil([&] { return !service.inactiveShortcutNotices().empty(); }, std::chrono::seconds(30)));
    const std::string notice = service.inactiveShortcutNotices()[0];
    EXPECT_FALSE(service.usesPortal());
    EXPECT_EQ(notice.rfind(HotkeyService::onlyX11WindowsOnPlasmaNotice, 0), 0u) << notice;
    // Plasma's answer is its choice, not a failure.
    EXPECT_EQ(notice.find("failed"), std::string::npos) << notice;
    EXPECT_TRUE(service.worksOnlyInX11Windows(HotkeyService::toggleRecordingName));
    EXPECT_TRUE(service.isActive(HotkeyService::toggleRecordingName));
    press({XK_Alt_L}, XK_d);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }, std::chrono::seconds(5)))
        << notice;
    orchestrator_->stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }));
    orchestrator_.reset();
}

// Plasma 5.27 binds none of the shortcuts and tries to open its shortcut settings at every
// question: the next start does not ask it again, and says what holds. Its Shortcuts page never
// lists them, so nothing tells the user to give them keys there and ask again.
TEST_F(KdeDesktopTest, APortalThatBoundNoneIsNotAskedAgainAtTheNextStart) {
    QProcess monitor;
    monitor.start("dbus-monitor", {"--session", "interface='org.freedesktop.portal.GlobalShortcuts',member='BindShortcuts'"});
    ASSERT_TRUE(monitor.waitForStarted());
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    for (int start = 0; start < 2; ++start) {
        makeOrchestrator(true);
        orchestrator_->configure(nullptr, &road_.history);
        const auto& service = orchestrator_->hotkeyService();
        ASSERT_TRUE(test::runUntil([&] { return !service.inactiveShortcutNotices().empty(); }, std::chrono::seconds(30)));
        EXPECT_EQ(service.inactiveShortcutNotices()[0].rfind(HotkeyService::onlyX11WindowsOnPlasmaNotice, 0), 0u);
        EXPECT_TRUE(service.desktopBoundNone());
    }
    EXPECT_EQ(orchestrator_->hotkeyService().inactiveShortcutNotices()[0], HotkeyService::onlyX11WindowsOnPlasmaNotice);
    EXPECT_TRUE(orchestrator_->hotkeyService().isActive(HotkeyService::toggleRecordingName));
    orchestrator_.reset();
    test::runUntil([] { return false; }, std::chrono::milliseconds(500));
    monitor.terminate();
    monitor.waitForFinished(3000);
    const QString seen = QString::fromUtf8(monitor.readAllStandardOutput());
    EXPECT_EQ(seen.count("member=BindShortcuts"), 1) << seen.toStdString();
}

// The user copied something, then dictates into a native window: the window gets the dictation,
// never the earlier clipboard, and the window having read it, the user's clipboard comes back,
// whatever program it was copied in. A copy made in an X11 program (Firefox, Chromium and
// Electron programs run on XWayland) is offered through KWin's bridge with X11 protocol targets
// it never finishes: it comes back in its content types, its image among them.
TEST_F(KdeDesktopTest, ADictationIntoANativeWindowNeverTypesTheEarlierClipboard) {
    for (const bool inX11Program : {false, true}) {
        SCOPED_TRACE(inX11Program ? "copied in an X11 program" : "copied in a native program");
        std::optional<desktoptest::TextWindow> copiedFrom;
        if (inX11Program) {
            copiedFrom.emplace(QStringList{"--clipboard", "USERCLIP"});
            ASSERT_TRUE(copiedFrom->waitReady());
            press({XK_Control_L}, XK_c);
            ASSERT_TRUE(test::runUntil([] { return test::waylandClipboard() == "USERCLIP"; }, std::chrono::seconds(10)));
        } else {
            test::runServing("wl-copy", {"USERCLIP"});
        }
        test::GtkEntry entry;
        ASSERT_TRUE(entry.shown());
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        EXPECT_EQ(road_.storedCount(), inX11Program ? 2u : 1u);
        EXPECT_EQ(test::waylandClipboard(), "USERCLIP");
        if (inX11Program) {
            const QString kept = test::runServing("wl-paste", {"--list-types"});
            EXPECT_TRUE(kept.contains("image/png")) << kept.toStdString();
            EXPECT_FALSE(kept.contains("TARGETS")) << kept.toStdString();
        }
        // Pasted: the pill says nothing more.
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString());
        press({}, XK_Return);
        EXPECT_EQ(entry.closedText(), "hello world");
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    }

    // A notice shows whole and below the top of the screen, where KWin places the pill.
    StatusBarPanel* pill = test::pillOf(*orchestrator_);
    pill->showNotice(TextPaster::unreadNotice, 5);
    const int top = QGuiApplication::primaryScreen()->availableGeometry().top() + StatusBarPanel::topMargin;
    // Shown by the X server where KWin placed it.
    test::runUntil([&] {
        const auto shown = testing::shownGeometry(*pill);
        return shown && shown->top() == top;
    }, std::chrono::seconds(10));
    screenshot("notice");
    const auto shown = testing::shownGeometry(*pill);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->top(), top);
}

// Plasma 5 lets Murmly type into native windows without asking: the onboarding ticks the keyboard
// row rather than saying that the desktop will ask.
TEST_F(KdeDesktopTest, TheKeyboardIsGrantedWithoutAConsentToWaitFor) {
    const input::AccessibilityTrust::Result trust = input::AccessibilityTrust::check();
    EXPECT_TRUE(trust.trusted) << trust.reason;
    EXPECT_FALSE(trust.consentAtFirstUse);
}

// A dictation stopped in Murmly's own window: its window steps aside, and the text goes to the
// window the user was in before, through the portal for a native one (KWin names no X11 window
// active then), through XTEST for an X11 one; never into the X11 window used before the native one.
TEST_F(KdeDesktopTest, ADictationStoppedInMurmlysWindowReachesTheWindowTheUserWasIn) {
    for (const bool native : {true, false}) {
        SCOPED_TRACE(native ? "an X11 window, then a native entry, then Murmly's window" : "an X11 window, then Murmly's window");
        desktoptest::TextWindow x11Window;
        ASSERT_TRUE(x11Window.waitReady());
        std::unique_ptr<test::GtkEntry> entry;
        if (native) {
            entry = std::make_unique<test::GtkEntry>();
            ASSERT_TRUE(entry->shown());
        }
        test::MurmlysWindow murmly;
        ASSERT_TRUE(murmly.activate());
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        EXPECT_FALSE(murmly.isVisible());
        if (native) {
            EXPECT_EQ(x11Window.text(), "") << "typed into the X11 window the user left";
            press({}, XK_Return);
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
// opens no window of Murmly's (it would take the focus), and the text goes to the native window.
TEST_F(KdeDesktopTest, AColdToggleInANativeWindowPastesThere) {
    desktoptest::TextWindow x11Window;
    ASSERT_TRUE(x11Window.waitReady());
    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    test::ColdToggledMurmly murmly;
    ASSERT_TRUE(murmly.startRecording()) << murmly.log();
    EXPECT_TRUE(desktoptest::windowsTitled("Murmly").empty()) << "the start opened Murmly's window";
    murmly.speakAndStop();
    test::runUntil([] { return false; }, std::chrono::seconds(3));
    EXPECT_EQ(x11Window.text(), "") << "typed into the X11 window the user left";
    press({}, XK_Return);
    EXPECT_EQ(entry.closedText().toStdString(), test::ColdToggledMurmly::spoken()) << murmly.log();
}

// A dictation into an X11 window puts the user's clipboard back, which this process then owns
// on X11. The user copies something new in a native window (KWin passes it on to X11 only once an
// X11 window has the focus), and Murmly ends by a signal: the keeper must not put the older
// clipboard back over the newer copy.
TEST_F(KdeDesktopTest, AQuitAfterANewerNativeCopyKeepsThatCopy) {
#ifndef MURMLY_APP_BINARY
    GTEST_SKIP() << "the application is not built";
#else
    test::runServing("wl-copy", {"OLDCOPY"});
    QClipboard* clipboard = QGuiApplication::clipboard();
    {
        desktoptest::TextWindow window;
        ASSERT_TRUE(window.waitReady());
        // KWin hands the native copy to X11 programs once one of theirs has the focus: the
        // paste's snapshot of the user's clipboard must find it there.
        ASSERT_TRUE(test::runUntil([&] { return clipboard->text() == "OLDCOPY"; }, std::chrono::seconds(10)))
            << "KWin did not hand the native copy to X11";
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        ASSERT_TRUE(test::runUntil([&] { return window.text().contains("hello world"); }, std::chrono::seconds(5)))
            << window.text().toStdString();
    }
    // Put back by Murmly where it was made, on the Wayland clipboard (KWin gives it to X11 programs
    // while one of theirs has the focus, and with none left no longer); Plasma's clipboard (Klipper)
    // may then take it over, as it keeps what it read.
    ASSERT_TRUE(test::runUntil([&] { return test::waylandClipboard() == "OLDCOPY"; }, std::chrono::seconds(5)));
    const bool murmlyOwnsIt = clipboard->ownsClipboard();

    test::GtkEntry entry;  // a native window has the focus
    ASSERT_TRUE(entry.shown());
    test::runServing("wl-copy", {"NEWCOPY"});
    ASSERT_EQ(test::waylandClipboard().toStdString(), "NEWCOPY");
    if (murmlyOwnsIt) {
        ASSERT_TRUE(clipboard->ownsClipboard()) << "KWin passed the native copy on to X11";
    }

    ClipboardKeeper::handOver(MURMLY_APP_BINARY);  // what Murmly does as a signal ends it
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(test::waylandClipboard().toStdString(), "NEWCOPY");
    test::runServing("wl-copy", {"--clear"});  // ends a keeper, if one was left
#endif
}

// A first layout without Latin letters (Russian, then English, the Russian one active): the paste
// keys arrive all the same, in a native window and in an X11 one, and nothing is said to have failed.
TEST_F(KdeDesktopTest, WithAFirstLayoutWithoutLatinLettersDictationsArriveInNativeAndX11Windows) {
    ASSERT_TRUE(useLayouts("ru,us", "Russian"));
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);

    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    press({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "hello world");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();

    desktoptest::TextWindow window;
    ASSERT_TRUE(window.waitReady());
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::runUntil([&] { return window.text() == "hello world"; }, std::chrono::seconds(5))) << window.text().toStdString();
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    EXPECT_EQ(road_.storedCount(), 2u);
}

// Plasma's clipboard (Klipper, as every Plasma session runs it) reads each new clipboard twice,
// keys or none. Konsole, which KWin names, gets the keys it pastes with; a native window that
// reads nothing after its Ctrl+V is never said to be pasted, and the dictation stays on the
// clipboard; a native entry that reads it is pasted, and the user's clipboard comes back. Each
// case alone, in any order.
TEST_F(KdeDesktopTest, BesideKlipperAPasteIsClaimedOnlyWhereTheWindowReadIt) {
    const auto manager = portal::KnownClipboardManager::running();
    ASSERT_TRUE(manager && manager->program == portal::KnownClipboardManager::Program::klipper) << "Klipper does not run";
    enum class Target { konsole, readsNothing, entry };
    const struct {
        const char* what;
        Target target;
    } cases[] = {
        {"Konsole", Target::konsole},
        {"a native window that reads nothing", Target::readsNothing},
        {"a native entry", Target::entry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::runServing("wl-copy", {"USERCLIP"});
        QTemporaryDir folder;
        const QString typedFile = folder.filePath("typed");
        const auto typed = [&] {
            QFile file(typedFile);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        QProcess program;
        std::optional<test::GtkEntry> entry;
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "wayland");
        program.setProcessEnvironment(environment);
        switch (c.target) {
        case Target::konsole:
            program.start("konsole", {"--nofork", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typedFile + "'"});
            ASSERT_TRUE(program.waitForStarted());
            ASSERT_TRUE(activate("org.kde.konsole"));
            break;
        case Target::readsNothing:
            program.start("weston-simple-shm", {});
            ASSERT_TRUE(program.waitForStarted());
            ASSERT_TRUE(activate("weston-simple-shm"));
            break;
        case Target::entry:
            entry.emplace();
            ASSERT_TRUE(entry->shown());
            ASSERT_TRUE(activate("zenity"));
            break;
        }
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        QSignalSpy told(orchestrator_.get(), &DictationOrchestrator::leftOnClipboard);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
        // A window that read the text: "Pasted" and the user's clipboard back, or, where Klipper's
        // reads came late on a busy machine, "Sent" with the dictation kept; never "Not pasted".
        const auto expectClaimedOrUnsure = [&](std::optional<PasteKeys> keys) {
            const QString notice = test::pillOf(*orchestrator_)->noticeText();
            if (notice.isEmpty()) {
                EXPECT_TRUE(test::runUntil([] { return test::waylandClipboard() == "USERCLIP"; }, std::chrono::seconds(5)))
                    << test::waylandClipboard().toStdString();
            } else {
                EXPECT_EQ(notice.toStdString(), TextPaster::naming(TextPaster::unconfirmedNotice, keys));
                EXPECT_EQ(test::waylandClipboard(), "hello world");
            }
        };
        switch (c.target) {
        case Target::konsole:
            EXPECT_TRUE(test::runUntil([&] { return typed() == "hello world"; }, std::chrono::seconds(5))) << typed().toStdString();
            expectClaimedOrUnsure(PasteKeys::controlShiftV);
            break;
        case Target::readsNothing:
            EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::unreadNotice));
            EXPECT_EQ(told.size(), 1);
            EXPECT_EQ(test::waylandClipboard(), "hello world");
            break;
        case Target::entry:
            expectClaimedOrUnsure(std::nullopt);  // a program Murmly does not know
            press({}, XK_Return);
            EXPECT_EQ(entry->closedText(), "hello world");
            break;
        }
        orchestrator_.reset();
        program.kill();
        program.waitForFinished(5000);
    }
}

// The paste was decided for an X11 window, and the user turned to a native one just before the
// keys: no key goes, and the dictation waits on the clipboard the native window reads, so that
// its Ctrl+V pastes the dictation (KWin hands an X11 clipboard to native windows only while an X11
// window has the focus).
TEST_F(KdeDesktopTest, AFocusMovedFromAnX11WindowToANativeOneBeforeTheKeysFindsTheTextOnItsClipboard) {
    test::runServing("wl-copy", {"USERCLIP"});
    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    desktoptest::TextWindow x11Window;
    ASSERT_TRUE(x11Window.waitReady());
    ASSERT_TRUE(test::runUntil([] { return test::x11WindowFocused(); }, std::chrono::seconds(10)));
    std::atomic<bool> moved{false};
    TextPaster::useBeforeKeys([&] {
        if (moved.exchange(true)) return;
        activate("zenity");
        // XWayland's focus follows KWin's a moment later.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (test::x11WindowFocused() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    TextPaster::useBeforeKeys(nullptr);
    ASSERT_TRUE(moved.load());
    ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }, std::chrono::seconds(5)))
        << "keys went to a window the paste was not decided for: "
                                                    << x11Window.text().toStdString() << " / "
                                                    << test::pillOf(*orchestrator_)->noticeText().toStdString();
    EXPECT_NE(errors_.currentError()->description().find(TextPaster::focusMovedMessage), std::string::npos)
        << errors_.currentError()->description();
    EXPECT_EQ(test::waylandClipboard(), "hello world");
    press({XK_Control_L}, XK_v);
    press({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "hello world");
    EXPECT_EQ(x11Window.text(), "");
}

// The first paste into a native window makes its portal keys ready (the compositor's keymap, the
// session's start), which takes a while; the user turns to an X11 window meanwhile. The focus is
// read after that work, right before the keys: none goes, to neither window, and the dictation
// waits on the clipboard, where the keys the user is told to press in the X11 window find it.
TEST_F(KdeDesktopTest, AWindowTurnedToWhileThePortalKeysAreMadeReadyGetsNoKey) {
    const struct {
        const char* what;
        QStringList window;
        const char* notice;
        std::vector<unsigned long> modifiers;
        unsigned long key;
    } cases[] = {
        {"a window of a program Murmly does not know", {}, "Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)",
         {XK_Control_L}, XK_v},
        {"xterm", {"--terminal", "xterm"}, "Copied \u2014 press Shift+Insert", {XK_Shift_L}, XK_Insert},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktoptest::TextWindow x11Window(c.window);
        ASSERT_TRUE(x11Window.waitReady());
        test::GtkEntry entry;
        ASSERT_TRUE(entry.shown());
        ASSERT_TRUE(activate("zenity"));
        std::atomic<bool> moved{false};
        const unsigned long x11Id = x11Window.id();
        TextPaster::usePortalKeyboard(std::make_shared<input::PortalKeyboard>(
            portal::DesktopPortal(), input::PortalKeyboard::TokenStore{}, input::PortalKeyboard::consentLimit, [&moved, x11Id] {
                if (!moved.exchange(true)) {
                    input::WindowActivation::activate(x11Id, std::chrono::seconds(5));
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!test::x11WindowFocused() && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                }
                return input::Keymap::ofWaylandSeat();
            }));
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        ASSERT_TRUE(moved.load());
        ASSERT_TRUE(test::runUntil([&] { return errors_.currentError().has_value(); }, std::chrono::seconds(5)))
            << "keys went to a window the paste was not decided for: " << x11Window.text().toStdString();
        EXPECT_NE(errors_.currentError()->description().find("the keyboard focus moved"), std::string::npos)
            << errors_.currentError()->description();
        EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText().toStdString(), c.notice);
        // A key of the user's own arrives after anything Murmly sent: the window holds it alone.
        press({}, XK_x);
        ASSERT_TRUE(test::runUntil([&] { return !x11Window.text().isEmpty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(x11Window.text(), "x");
        press(c.modifiers, c.key);
        EXPECT_TRUE(test::runUntil([&] { return x11Window.text() == "xhello world"; }, std::chrono::seconds(5)))
            << x11Window.text().toStdString();
        errors_.dismiss();
        EXPECT_TRUE(activate("zenity"));
        press({}, XK_Return);
        EXPECT_EQ(entry.closedText(), "");
    }
}

// A dictation pasted into an X11 window, and the user turns to a native one before the clipboard
// they had comes back: it comes back where that window reads (KWin offers an X11 clipboard set
// while a native window has the focus to no native window), in the types it reads: a GTK entry
// takes X11's names as text, a Qt window (Konsole) only the MIME types.
TEST_F(KdeDesktopTest, TheClipboardPutBackAfterTheUserTurnedToANativeWindowIsWhereItReads) {
    for (const bool qt : {false, true}) {
        SCOPED_TRACE(qt ? "Konsole" : "a GTK entry");
        QTemporaryDir folder;
        const QString typedFile = folder.filePath("typed");
        const auto typed = [&] {
            QFile file(typedFile);
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        };
        std::optional<test::GtkEntry> entry;
        QProcess konsole;
        if (qt) {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QT_QPA_PLATFORM", "wayland");
            konsole.setProcessEnvironment(environment);
            konsole.start("konsole", {"--nofork", "-e", "sh", "-c", "stty -icanon -echo; exec cat > '" + typedFile + "'"});
            ASSERT_TRUE(konsole.waitForStarted());
            ASSERT_TRUE(activate("org.kde.konsole"));
        } else {
            entry.emplace();
            ASSERT_TRUE(entry->shown());
        }
        desktoptest::TextWindow x11Window;
        ASSERT_TRUE(x11Window.waitReady());
        test::runServing("wl-copy", {"USERCLIP"});
        QClipboard* clipboard = QGuiApplication::clipboard();
        ASSERT_TRUE(test::runUntil([&] { return test::x11WindowFocused() && clipboard->text() == "USERCLIP"; }, std::chrono::seconds(10)))
            << "KWin did not hand the native copy to X11";
        makeOrchestrator();
        orchestrator_->configure(nullptr, &road_.history);
        startDictation();
        // Read by the X11 window: the user turns away before the restore (half a second later).
        ASSERT_TRUE(test::runUntil([&] { return x11Window.text() == "hello world"; }, std::chrono::seconds(30)));
        ASSERT_TRUE(activate(qt ? "org.kde.konsole" : "zenity"));
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
        ASSERT_FALSE(test::x11WindowFocused()) << "the focus came back to the X11 window";
        EXPECT_EQ(test::waylandClipboard(), "USERCLIP");
        if (qt) {
            press({XK_Control_L, XK_Shift_L}, XK_v);
            EXPECT_TRUE(test::runUntil([&] { return typed() == "USERCLIP"; }, std::chrono::seconds(5))) << typed().toStdString();
            konsole.kill();
            konsole.waitForFinished(5000);
        } else {
            press({XK_Control_L}, XK_v);
            press({}, XK_Return);
            EXPECT_EQ(entry->closedText(), "USERCLIP");
        }
        orchestrator_.reset();
    }
}

// KWin lets go of the X11 clipboard it serves for a native copy while no X11 window is active (the
// active one unmapped, as Murmly's own is when it steps aside), and takes it again once one is: a
// paste that keeps the user's clipboard in that moment finds it without an owner, though the
// user's copy is on the Wayland clipboard all along. That copy comes back to both sides, and the
// clipboard is not given up (KWin would go on offering native programs what nobody serves).
TEST_F(KdeDesktopTest, AnX11PasteWhileKWinLetsGoOfTheX11ClipboardPutsTheUsersCopyBack) {
    test::runServing("wl-copy", {"USERCLIP"});
    desktoptest::TextWindow x11Window;
    ASSERT_TRUE(x11Window.waitReady());
    QClipboard* clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(test::runUntil([&] { return clipboard->text() == "USERCLIP"; }, std::chrono::seconds(10)));
    // That moment, held: the X11 clipboard without an owner.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), None, CurrentTime);
    XCloseDisplay(display);
    ASSERT_TRUE(test::runUntil([&] { return clipboard->text().isEmpty(); }, std::chrono::seconds(10)));
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    EXPECT_TRUE(test::runUntil([&] { return x11Window.text() == "hello world"; }, std::chrono::seconds(5)))
        << x11Window.text().toStdString();
    EXPECT_TRUE(test::runUntil([&] { return clipboard->text() == "USERCLIP"; }, std::chrono::seconds(10)))
        << clipboard->text().toStdString();
    QString native;
    const auto nativeReads = [&] { return (native = test::waylandClipboard()) == "USERCLIP"; };
    EXPECT_TRUE(test::runUntil(nativeReads, std::chrono::seconds(20))) << native.toStdString();
}

// An X11 program's copy (a Qt program's: STRING and TEXT in Latin-1), a dictation into an
// X11 window, and the user turns to a native one before the clipboard comes back: the native window
// pastes the copy, and X11 programs get its X11 types as its program served them, not the names
// KWin's bridge makes of the Wayland types put back (TEXT from text/plain, no text/plain).
TEST_F(KdeDesktopTest, AnX11CopyPutBackWhileANativeWindowHasTheFocusComesBackToX11ProgramsAsServed) {
    const auto x11Types = [] {
        std::optional<input::X11Selection> read;
        std::atomic<bool> done{false};
        std::jthread reader([&] {
            read = input::X11Selection::read(input::X11Selection::Which::clipboard, std::chrono::seconds(10),
                                             std::chrono::seconds(10), std::size_t{1} << 24);
            done = true;
        });
        test::runUntil([&] { return done.load(); }, std::chrono::seconds(20));
        reader.join();
        std::map<std::string, std::string> types(read->contents.begin(), read->contents.end());
        for (const auto& [alias, of] : read->aliases) types[alias] = types[of];
        return types;
    };
    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    // Busy as the keys come: the user turns to the native window meanwhile.
    desktoptest::TextWindow x11Window({"--busy", "1500"});
    ASSERT_TRUE(x11Window.waitReady());
    const std::string copy = "USERCLIP \u00e9t\u00e9", latin1 = "USERCLIP \xe9t\xe9";
    std::optional<testing::X11ClipboardOwner> owner;
    owner.emplace(testing::X11ClipboardOwner::Offer{
        .types = {{"text/plain", copy}, {"UTF8_STRING", copy}, {"STRING", latin1}, {"TEXT", latin1}}});
    const std::map<std::string, std::string> served = x11Types();
    ASSERT_EQ(served.size(), 4u);
    std::atomic<bool> keysDue{false};
    TextPaster::useBeforeKeys([&] { keysDue = true; });
    std::jthread turning([&](std::stop_token stop) {
        while (!stop.stop_requested() && !keysDue) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!stop.stop_requested()) activate("zenity");
    });
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; },
                               std::chrono::seconds(30)));
    TextPaster::useBeforeKeys(nullptr);
    ASSERT_TRUE(test::runUntil([&] { return x11Window.text() == "hello world"; }, std::chrono::seconds(5)))
        << x11Window.text().toStdString();
    ASSERT_FALSE(test::x11WindowFocused()) << "the user's turn to the native window came after the window's read";
    owner.reset();  // its program ended since
    EXPECT_TRUE(test::runUntil([&] { return test::waylandClipboard().toStdString() == copy; }, std::chrono::seconds(5)))
        << test::waylandClipboard().toStdString();
    press({XK_Control_L}, XK_v);
    press({}, XK_Return);
    EXPECT_EQ(entry.closedText().toStdString(), copy);
    EXPECT_TRUE(test::runUntil([&] { return x11Types() == served; }, std::chrono::seconds(10)));
    for (const auto& [type, bytes] : x11Types()) {
        EXPECT_EQ(served.contains(type) ? served.at(type) : "<not served>", bytes) << type;
    }
}

}  // namespace
}  // namespace murmly
