// The dictation road on a real KDE desktop (tools/with-desktop.sh --desktop=kde: KWin of Plasma
// 5.27 on Wayland, Debian's desktop portal with KDE's backend): the GlobalShortcuts portal's answer
// to Murmly's shortcuts, a dictation into a native window after the user copied something else,
// and dictations with a first keyboard layout that has no Latin letters. Keys reach windows
// through a RemoteDesktop portal session of the test's own, which KDE grants without a dialog.
// Skipped on any other desktop.
#include "RealDesktopFixture.hpp"

#include "Platform/Input/Keymap.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <optional>
#include <thread>

namespace murmly {
namespace {

class KdeDesktopTest : public test::RealDesktopTest {
protected:
    void SetUp() override { setUpOn("KDE"); }
    void TearDown() override {
        if (layoutsChanged_) useLayouts("us");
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
        test::runUntil([] { return false; }, std::chrono::milliseconds(200));
    }

    input::PortalKeyboard keys_;
    bool layoutsChanged_ = false;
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
// gets the dictation, never the earlier clipboard.
TEST_F(KdeDesktopTest, ADictationIntoANativeWindowNeverTypesTheEarlierClipboard) {
    test::runServing("wl-copy", {"USERCLIP"});
    test::GtkEntry entry;
    ASSERT_TRUE(entry.shown());
    makeOrchestrator();
    orchestrator_->configure(nullptr, &road_.history);
    startDictation();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    EXPECT_EQ(road_.storedCount(), 1u);

    press({}, XK_Return);
    EXPECT_EQ(entry.closedText(), "hello world");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    // Murmly cannot tell a terminal from this window: the pill says how a terminal pastes.
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::unknownWindowNotice));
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

}  // namespace
}  // namespace murmly
