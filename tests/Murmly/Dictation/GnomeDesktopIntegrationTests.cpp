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
            screenshot("switch");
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

}  // namespace
}  // namespace murmly
