#pragma once
// What the cases on a real Wayland desktop (tools/with-desktop.sh --desktop=gnome|kde) share: the
// check that they run on theirs (else they skip), the desktop's portal started before the first
// case (its start can take longer than a paste waits for its answer), the process's shortcuts and
// settings as at a first start, the orchestrator with the real paster, a native GTK window with a
// text entry, a window of this process standing for Murmly's own, and Murmly itself started by a
// `murmly --toggle`.
#include "tests/Murmly/Engines/ParakeetDictationAudio.hpp"
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/MurmlyHome.hpp"
#include "DictationFakes.hpp"

#include "Murmly/Pipeline/AppState.hpp"
#include "Murmly/Pipeline/ErrorPresenter.hpp"
#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Pipeline/PasteTarget.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/PortalKeyboard.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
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

// Whether an X11 window has the keyboard focus (not a native one).
inline bool x11WindowFocused() {
    try {
        return input::FocusedWindow::query().has_value();
    } catch (const input::InputError&) {
        return false;
    }
}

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
    // Started, given a moment to map, and holding the focus: no X11 window has it any more (a
    // loaded desktop may map the window later than that moment, and a case that goes on before
    // would turn to another window while the user was still in the X11 one).
    bool shown() {
        if (!process_.waitForStarted(5000)) return false;
        runUntil([] { return false; }, std::chrono::seconds(2));
        return runUntil([] { return !x11WindowFocused(); }, std::chrono::seconds(20));
    }
    // What the entry held, once Enter (pressed by the caller) closed the window.
    QString closedText() {
        if (!runUntil([&] { return process_.state() == QProcess::NotRunning; }, std::chrono::seconds(10))) return "<still open>";
        return QString::fromUtf8(process_.readAllStandardOutput()).trimmed();
    }

private:
    QProcess process_;
};

// Murmly's own window as its Start and Stop buttons leave it: shown, with the keyboard focus, and
// hidden by the paste to give the focus back, as the application's menu window is.
class MurmlysWindow {
public:
    MurmlysWindow() {
        window_.setWindowTitle("Murmly");
        window_.resize(320, 200);
        TextPaster::useStepAside([this] {
            if (window_.isActiveWindow()) window_.hide();
        });
    }
    ~MurmlysWindow() { TextPaster::useStepAside(nullptr); }
    // Shown and made active as the user's click on it does (the desktop's pager request).
    bool activate() {
        window_.show();
        if (!runUntil([&] { return window_.windowHandle() && window_.windowHandle()->isExposed(); }, std::chrono::seconds(10))) {
            return false;
        }
        const unsigned long id = window_.winId();
        // Away from this thread, which answers the window manager's focus messages meanwhile.
        auto activated = std::async(std::launch::async, [id] { return input::WindowActivation::activate(id, std::chrono::seconds(5)); });
        runUntil([&] { return activated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(10));
        return activated.get() && runUntil([&] { return window_.isActiveWindow(); }, std::chrono::seconds(5));
    }
    bool isVisible() const { return window_.isVisible(); }

private:
    QWidget window_;
};

// Murmly itself, started by the `murmly --toggle` of a shortcut bound in the desktop's settings
// while it is not running, in a home of its own (onboarding done, the fixture Parakeet model); the
// fixture sentence is played into the recording and a second toggle ends it.
class ColdToggledMurmly {
public:
    ColdToggledMurmly() {
        environment_ = desktoptest::environmentReadyToDictate(home_.path());
        // The compositor's socket lies in the session's runtime folder, not the home's.
        if (const QString display = environment_.value("WAYLAND_DISPLAY"); !display.isEmpty() && !display.startsWith('/')) {
            environment_.insert("WAYLAND_DISPLAY", qEnvironmentVariable("XDG_RUNTIME_DIR") + "/" + display);
        }
        wav_ = home_.filePath("dictation.wav");
        writeWav(wav_.toStdString(), parakeetDictationAudio(2, 2));
    }
    ~ColdToggledMurmly() {
        if (murmly_.state() != QProcess::NotRunning) {
            murmly_.terminate();
            if (!murmly_.waitForFinished(10000)) murmly_.kill();
            murmly_.waitForFinished(5000);
        }
    }
    // The application under test: the one built here, or another build named in
    // MURMLY_APP_UNDER_TEST (to see an older one fail).
    static QString binary() {
        if (const char* other = std::getenv("MURMLY_APP_UNDER_TEST")) return other;
#ifdef MURMLY_APP_BINARY
        return MURMLY_APP_BINARY;
#else
        return {};
#endif
    }
    // Started with --toggle; true once it records.
    bool startRecording() {
        murmly_.setProcessEnvironment(environment_);
        murmly_.setStandardErrorFile(home_.filePath("murmly.log"));
        murmly_.setStandardOutputFile(QProcess::nullDevice());
        murmly_.start(binary(), {"--toggle"});
        if (!murmly_.waitForStarted()) return false;
        return runUntil([] { return !runServing("pactl", {"list", "short", "source-outputs"}).trimmed().isEmpty(); },
                        std::chrono::seconds(30));
    }
    // The sentence, then the second toggle.
    void speakAndStop() {
        runUntil([] { return false; }, std::chrono::milliseconds(700));  // the capture stream starts
        runServing("paplay", {wav_});
        runUntil([] { return false; }, std::chrono::milliseconds(500));
        QProcess toggle;
        toggle.setProcessEnvironment(environment_);
        toggle.start(binary(), {"--toggle"});
        runUntil([&] { return toggle.state() == QProcess::NotRunning; }, std::chrono::seconds(10));
    }
    std::string log() const {
        QFile file(home_.filePath("murmly.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
    static std::string spoken() { return parakeetDictationText(); }

private:
    QTemporaryDir home_;
    QProcessEnvironment environment_;
    QString wav_;
    QProcess murmly_;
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
        // The window the user was in, for a dictation that Murmly's own window holds the focus for.
        PasteTarget::follow();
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
