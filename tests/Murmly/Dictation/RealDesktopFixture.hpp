#pragma once
// What the cases on a real Wayland desktop (tools/with-desktop.sh --desktop=gnome|kde) share: the
// check that they run on theirs (else they skip), the desktop's portal started before the first
// case (its start can take longer than a paste waits for its answer), the process's shortcuts and
// settings as at a first start, the orchestrator with the real paster, and a native GTK window
// with a text entry.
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

#include <cstdlib>
#include <memory>
#include <string_view>

namespace murmly::test {

// Runs a program to its end while this thread keeps serving events (the clipboard it reads may be
// this process's own, through XWayland); its output, or "<program hung>".
inline QString runServing(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.closeWriteChannel();
    if (!runUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) {
        process.kill();
        process.waitForFinished(1000);
        return "<" + program + " hung>";
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// What a native program reads from the Wayland clipboard.
inline QString waylandClipboard() { return runServing("wl-paste", {"--no-newline"}); }

// A native GTK window with one text entry (zenity, on Wayland). Enter closes it; it then prints
// what the entry held.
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
    // Started, and given a moment to map and take the focus.
    bool shown() {
        if (!process_.waitForStarted(5000)) return false;
        runUntil([] { return false; }, std::chrono::seconds(2));
        return true;
    }
    // What the entry held, once Enter (pressed by the caller) closed the window.
    QString closedText() {
        if (!runUntil([&] { return process_.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) return "<still open>";
        return QString::fromUtf8(process_.readAllStandardOutput()).trimmed();
    }

private:
    QProcess process_;
};

class RealDesktopTest : public ::testing::Test {
protected:
    // `desktop`: the XDG_CURRENT_DESKTOP the cases need.
    void setUpOn(std::string_view desktop) {
        const char* current = std::getenv("XDG_CURRENT_DESKTOP");
        if (!current || std::string_view(current) != desktop) {
            GTEST_SKIP() << "runs on its test desktop (tools/with-desktop.sh --desktop=NAME)";
        }
        ASSERT_TRUE(runUntil([] { return portal::DesktopPortal().version(input::PortalKeyboard::interfaceName).has_value(); },
                             std::chrono::seconds(60)));
        // A default an earlier case moved comes back.
        auto& shortcuts = hotkeys::GlobalHotkeys::shared();
        try {
            shortcuts.setShortcut(HotkeyService::toggleRecordingName, HotkeyService::defaultToggleRecordingShortcut());
            shortcuts.setShortcut(HotkeyService::pushToTalkName, HotkeyService::defaultPushToTalkShortcut());
        } catch (const hotkeys::HotkeyError&) {
        }
        auto& defaults = foundation::UserDefaults::standard();
        for (const char* key : {"llmEnabled", "toggleModeEnabled", "pushToTalkEnabled", "shortcut.toggleRecording",
                                "shortcut.pushToTalk", "shortcutsUnboundByDesktop"}) {
            defaults.remove(key);
        }
        TextPaster::usePortalKeyboard(std::make_shared<input::PortalKeyboard>());
    }
    void TearDown() override {
        orchestrator_.reset();
        TextPaster::usePortalKeyboard(nullptr);
        hotkeys::GlobalHotkeys::shared().setHeldAbove({});
    }

    // The orchestrator; with the real paster unless `fakePaste`.
    void makeOrchestrator(bool fakePaste = false) {
        auto seams = desktop_.seams();
        if (!fakePaste) seams.paste = nullptr;
        orchestrator_ = std::make_unique<DictationOrchestrator>(appState_, errors_, road_.registry, desktopServices(),
                                                                std::move(seams));
    }
    // Records and stops; the dictation goes on to its paste.
    void startDictation() {
        orchestrator_->startRecording();
        ASSERT_TRUE(runUntil([&] { return appState_.recordingState() == RecordingState::recording; }));
        orchestrator_->stopRecording();
    }

    ScriptedRoad road_;
    DesktopRecord desktop_;
    AppState appState_;
    ErrorPresenter errors_;
    std::unique_ptr<DictationOrchestrator> orchestrator_;
};

}  // namespace murmly::test
