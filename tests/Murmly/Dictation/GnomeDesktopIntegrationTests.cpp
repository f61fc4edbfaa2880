// The dictation road on a real GNOME desktop (tools/with-desktop.sh --desktop=gnome: GNOME Shell
// headless on Wayland, Debian's desktop portal with GNOME's backend): the paste into a native GTK
// entry through the RemoteDesktop portal once the user has consented in GNOME's dialog, a refused
// consent, a quit while the dialog is open, and the shortcuts GNOME keeps for itself. Skipped on
// any other desktop.
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/MutterRemoteInput.hpp"
#include "DictationFakes.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <string_view>

namespace murmly {
namespace {

bool onGnome() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop && std::string_view(desktop) == "GNOME";
}

// What a native program reads from the Wayland clipboard. This thread keeps serving events
// meanwhile: the clipboard may be this process's own (through XWayland).
QString waylandClipboard() {
    QProcess paste;
    paste.start("wl-paste", {"--no-newline"});
    if (!test::runUntil([&] { return paste.state() == QProcess::NotRunning; }, std::chrono::seconds(5))) {
        paste.kill();
        paste.waitForFinished(1000);
        return "<wl-paste hung>";
    }
    return QString::fromUtf8(paste.readAllStandardOutput());
}

// A native GTK window with one text entry (zenity, on Wayland): Enter closes it and it prints
// what the entry holds.
class GtkEntry {
public:
    GtkEntry() {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("GDK_BACKEND", "wayland");
        process_.setProcessEnvironment(environment);
        process_.start("zenity", {"--entry", "--title=Native entry", "--text=Type here"});
    }
    ~GtkEntry() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    bool started() { return process_.waitForStarted(5000); }
    // Enter, then what the entry held.
    QString submit(testing::MutterRemoteInput& input) {
        input.tap({}, XK_Return);
        if (!process_.waitForFinished(10000)) return "<still open>";
        return QString::fromUtf8(process_.readAllStandardOutput()).trimmed();
    }

private:
    QProcess process_;
};

class GnomeDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!onGnome()) GTEST_SKIP() << "runs on the GNOME test desktop (tools/with-desktop.sh --desktop=gnome)";
        ASSERT_EQ(input_.error(), "");
        input_.tap({}, XK_Escape);  // out of the overview the shell starts in
        // The portal starts at its first call, which on a loaded machine can take longer than the
        // few seconds a paste waits for its answer: it is started here.
        ASSERT_TRUE(test::runUntil([] { return portal::DesktopPortal().version(input::PortalKeyboard::interfaceName).has_value(); },
                                   std::chrono::seconds(60)));
        // The process's shortcuts as at a first start: a default an earlier case moved comes back.
        auto& shortcuts = hotkeys::GlobalHotkeys::shared();
        try {
            shortcuts.setShortcut(HotkeyService::toggleRecordingName, HotkeyService::defaultToggleRecordingShortcut());
            shortcuts.setShortcut(HotkeyService::pushToTalkName, HotkeyService::defaultPushToTalkShortcut());
        } catch (const hotkeys::HotkeyError&) {
        }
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

    void screenshot(const char* name) {
        const QString file = QDir::temp().filePath(QString("murmly-gnome-%1.png").arg(name));
        if (input_.screenshot(file)) std::fprintf(stderr, "screenshot: %s\n", qPrintable(file));
    }

    // The orchestrator with the real paster.
    void makeOrchestrator() {
        auto seams = desktop_.seams();
        seams.paste = nullptr;
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                                std::move(seams));
        orchestrator_->configure(nullptr, &road_.history);
    }
    void startDictation() {
        orchestrator_->startRecording();
        ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        orchestrator_->stopRecording();
    }
    // Waits for the consent dialog, then answers it.
    void answerConsent(bool grant) {
        test::runUntil([] { return false; }, std::chrono::seconds(3));
        screenshot(grant ? "consent" : "consent-refused");
        // The dialog is centred on the 1280x800 screen. Share stays greyed until the switch
        // "Allow remote interaction" is on.
        if (grant) {
            input_.click(820, 340);
            input_.click(843, 289);
        } else {
            input_.click(440, 289);
        }
    }

    testing::MutterRemoteInput input_;
    test::ScriptedRoad road_;
    test::DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    std::unique_ptr<DictationOrchestrator> orchestrator_;
};

TEST_F(GnomeDesktopTest, AfterConsentTheDictationIsPastedIntoANativeGtkEntry) {
    GtkEntry entry;
    ASSERT_TRUE(entry.started());
    test::runUntil([] { return false; }, std::chrono::seconds(2));
    screenshot("entry");
    makeOrchestrator();
    startDictation();
    answerConsent(true);
    ASSERT_TRUE(test::runUntil([&] { return appState_.recordingState() == RecordingState::idle; }, std::chrono::seconds(40)));
    screenshot("pasted");
    EXPECT_FALSE(errors_.currentError().has_value()) << errors_.currentError()->description();
    EXPECT_EQ(waylandClipboard(), "hello world");
    EXPECT_EQ(entry.submit(input_), "hello world");
    EXPECT_EQ(road_.storedCount(), 1u);
}

// Cancel in GNOME's dialog: the dictation waits on the clipboard, where native programs read it,
// the refusal is said at that dictation only, and the next one is not asked again.
TEST_F(GnomeDesktopTest, ARefusedConsentLeavesTheTextOnTheClipboardAndIsSaidOnce) {
    GtkEntry entry;
    ASSERT_TRUE(entry.started());
    test::runUntil([] { return false; }, std::chrono::seconds(2));
    makeOrchestrator();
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
    orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, test::desktopServices(),
                                                            desktop_.seams());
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

}  // namespace
}  // namespace murmly
