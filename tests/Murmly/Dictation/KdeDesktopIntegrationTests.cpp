// The dictation road on a real KDE desktop (tools/with-desktop.sh --desktop=kde: KWin of Plasma
// 5.27 on Wayland, Debian's desktop portal with KDE's backend): the GlobalShortcuts portal's answer
// to Murmly's shortcuts, and a dictation into a native window after the user copied something
// else. Keys reach windows through a RemoteDesktop portal session of the test's own, which KDE
// grants without a dialog. Skipped on any other desktop.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "DictationFakes.hpp"

#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QProcess>
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace murmly {
namespace {

bool onKde() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop && std::string_view(desktop) == "KDE";
}

// Runs a program to its end while this thread keeps serving events (the clipboard may be ours).
QString runServing(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    if (!test::runUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) {
        process.kill();
        process.waitForFinished(1000);
        return "<" + program + " hung>";
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

class KdeDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onKde()) GTEST_SKIP() << "runs on the KDE test desktop (tools/with-desktop.sh --desktop=kde)";
        ASSERT_TRUE(test::runUntil([] { return portal::DesktopPortal().version(input::PortalKeyboard::interfaceName).has_value(); },
                                   std::chrono::seconds(60)));
        auto& defaults = foundation::UserDefaults::standard();
        for (const char* key : {"llmEnabled", "toggleModeEnabled", "pushToTalkEnabled", "shortcut.toggleRecording",
                                "shortcut.pushToTalk"}) {
            defaults.remove(key);
        }
        TextPaster::usePortalKeyboard(std::make_shared<input::PortalKeyboard>());
    }
    void TearDown() override {
        TextPaster::usePortalKeyboard(nullptr);
        hotkeys::GlobalHotkeys::shared().setHeldAbove({});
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
    test::ScriptedRoad road_;
    test::DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    std::unique_ptr<DictationOrchestrator> orchestrator_;
};

// Plasma 5.27 answers BindShortcuts with no shortcut bound: Murmly keeps its X11 shortcuts (Alt+D
// starts a dictation in an X11 window) and says they work only there.
TEST_F(KdeDesktopTest, ShortcutsThePortalLeavesUnboundKeepTheirX11Grabs) {
    desktoptest::TextWindow window;
    ASSERT_TRUE(window.waitReady());
    test::runUntil([] { return false; }, std::chrono::seconds(1));
    orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                            desktop_.seams());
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
    runServing("wl-copy", {"USERCLIP"});
    QProcess entry;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("GDK_BACKEND", "wayland");
    entry.setProcessEnvironment(environment);
    entry.start("zenity", {"--entry", "--title=Native entry", "--text=Type here"});
    ASSERT_TRUE(entry.waitForStarted(5000));
    test::runUntil([] { return false; }, std::chrono::seconds(2));

    auto seams = desktop_.seams();
    seams.paste = nullptr;  // the real paster
    orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                            std::move(seams));
    orchestrator_->configure(nullptr, &road_.history);
    orchestrator_->startRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
    orchestrator_->stopRecording();
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(30)));
    EXPECT_EQ(road_.storedCount(), 1u);

    press({}, XK_Return);
    ASSERT_TRUE(test::runUntil([&] { return entry.state() == QProcess::NotRunning; }, std::chrono::seconds(10)));
    const QString typed = QString::fromUtf8(entry.readAllStandardOutput()).trimmed();
    EXPECT_EQ(typed.toStdString(), "hello world");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    // Murmly cannot tell a terminal from this window: the pill says how a terminal pastes.
    EXPECT_EQ(test::pillOf(*orchestrator_)->noticeText(), QString(TextPaster::unknownWindowNotice));
}

}  // namespace
}  // namespace murmly
