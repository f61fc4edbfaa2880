// The dictation road on a real KDE desktop (tools/with-desktop.sh --desktop=kde: KWin of Plasma
// 5.27 on Wayland, Debian's desktop portal with KDE's backend): the GlobalShortcuts portal's answer
// to Murmly's shortcuts, and a dictation into a native window after the user copied something
// else. Keys reach windows through a RemoteDesktop portal session of the test's own, which KDE
// grants without a dialog. Skipped on any other desktop.
#include "RealDesktopFixture.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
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

}  // namespace
}  // namespace murmly
