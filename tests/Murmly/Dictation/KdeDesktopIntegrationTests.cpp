// The dictation road on a real KDE desktop (tools/with-desktop.sh --desktop=kde: KWin of Plasma
// 5.27 on Wayland, Debian's desktop portal with KDE's backend): the GlobalShortcuts portal's answer
// to Murmly's shortcuts, a dictation into a native window after the user copied something else,
// one stopped in Murmly's own window, and a cold toggle. Keys reach windows through a RemoteDesktop portal session of the test's own, which KDE
// grants without a dialog. Skipped on any other desktop.
#include "RealDesktopFixture.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace murmly {
namespace {

class KdeDesktopTest : public test::RealDesktopTest {
protected:
    void SetUp() override { setUpOn("KDE"); }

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
        test::runUntil([] { return false; }, std::chrono::milliseconds(200));
    }

    input::PortalKeyboard keys_;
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
    EXPECT_EQ(notice.rfind(HotkeyService::onlyX11WindowsNotice, 0), 0u) << notice;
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

// The user copied something in a native program, then dictates into a native window: the window
// gets the dictation, never the earlier clipboard, and the window having read it, the user's
// clipboard comes back.
TEST_F(KdeDesktopTest, ADictationIntoANativeWindowNeverTypesTheEarlierClipboard) {
    test::runServing("wl-copy", {"USERCLIP"});
    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    EXPECT_EQ(road_.storedCount(), 1u);

    EXPECT_EQ(test::waylandClipboard(), "USERCLIP");
    press({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "hello world");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    // Pasted: the pill says nothing more.
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString());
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

}  // namespace
}  // namespace murmly
