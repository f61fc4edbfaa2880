// Quitting never loses a dictation or the user's clipboard. The application itself runs on the
// test desktop (which has no clipboard manager) with the fixture Parakeet model; a dictation is
// made with the real shortcut and a sentence played into the sound server, and Murmly is ended
// with SIGTERM (as at logout) at each stage of it: while recording, while transcribing, between
// the clipboard write and the paste keys, after the keys and before the restore, and after the
// dictation. Afterwards the text window must hold the dictation, the history must hold it, and
// the clipboard, read by this process (another X client) once Murmly has gone, must hold what the
// user had copied.
#include "tests/Murmly/Engines/ParakeetDictationAudio.hpp"
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/MurmlyHome.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SilentSecretService.hpp"
#include "tests/support/StorageFaults.hpp"

#include "Murmly/App/SingleInstance.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Xlib's macros (Bool, None, Status) after the Qt headers.
#include "tests/support/TestWindowManager.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <iostream>
#include <random>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::Keyboard;
using desktoptest::ScopedEnvironment;
using desktoptest::TextWindow;
using desktoptest::waitUntil;
using desktoptest::windowsTitled;
using testing::FullDisk;
using testing::PrivateSoundServer;
using testing::SqliteLockHolder;

// Whether the top-level window titled "Murmly" is mapped: the application is up, with its
// shortcuts registered.
bool murmlyWindowShown() { return !windowsTitled("Murmly").empty(); }

// A window of Murmly's titled "Murmly" that is not among `before` (a message it opened), or None.
Window newMurmlyWindow(const std::vector<Window>& before) {
    for (Window window : windowsTitled("Murmly")) {
        if (std::find(before.begin(), before.end(), window) == before.end()) return window;
    }
    return None;
}

// What the window manager's close button sends.
void closeWindow(Window window) { desktoptest::closeAsTheWindowManagerDoes(window); }

// The keyboard focus back to the test text window (the desktop has no window manager to do it
// when a message closes).
void focusTextWindow() {
    const auto windows = windowsTitled("Murmly test text window");
    if (windows.empty()) return;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XSetInputFocus(display, windows.front(), RevertToParent, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

enum class QuitAt { recording, afterRelease };

struct Scenario {
    const char* name;
    QuitAt at;
    std::chrono::milliseconds delay;  // after the release of the shortcut (or into the sentence)
};

class QuitFixture : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef MURMLY_APP_BINARY
        GTEST_SKIP() << "the application is not built";
#endif
        if (!desktoptest::onTheTestDesktop()) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
        ASSERT_TRUE(home_.isValid());
        environment_ = desktoptest::environmentReadyToDictate(home_.path());
        const fs::path root = home_.path().toStdString();
        store_ = root / "XDG_DATA_HOME/Murmly/history.sqlite";
        wav_ = (root / "dictation.wav").string();
        test::writeWav(wav_, test::parakeetDictationAudio(2, 2));
    }

    void TearDown() override {
        if (murmly_.state() != QProcess::NotRunning) {
            murmly_.kill();
            murmly_.waitForFinished(5000);
        }
        endClipboardKeeper();
    }

    // The keeper Murmly leaves ends when someone else takes the clipboard. This process takes it;
    // should the server ignore that (a request stamped with a time older than the keeper's own is
    // ignored, and this process's last known time can be), the keeper's connection is closed.
    static void endClipboardKeeper() {
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        const Atom selection = XInternAtom(display, "CLIPBOARD", False);
        const Window keeper = XGetSelectionOwner(display, selection);
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText("end of the quit tests");
        if (keeper != None && !waitUntil([&] { return XGetSelectionOwner(display, selection) != keeper; }, 2s)) {
            XKillClient(display, keeper);
            XSync(display, False);
        }
        XCloseDisplay(display);
    }

    void startMurmly() {
        murmly_.setProcessEnvironment(environment_);
        if (log_.isEmpty()) {
            murmly_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        } else {
            murmly_.setStandardErrorFile(log_, QIODevice::Append);
        }
        murmly_.setStandardOutputFile(QProcess::nullDevice());
#ifdef MURMLY_APP_BINARY
        // A soak of an hour may run a copy of the application, so that builds meanwhile leave it be.
        const char* copy = std::getenv("MURMLY_SOAK_APP_BINARY");
        murmly_.start(copy ? copy : MURMLY_APP_BINARY, {});
#endif
        ASSERT_TRUE(murmly_.waitForStarted());
        ASSERT_TRUE(waitUntil(murmlyWindowShown, 30s)) << "the Murmly window did not appear";
    }

    // How a dictation cut by the sound server was told: by the message that offers what was
    // captured, by an error alone (the microphone stopped before anything was recorded, or never
    // started), or not at all.
    // Holds push-to-talk and, once the capture stream has started, plays the sentence into the
    // sound server.
    void holdPushToTalkAndPlay(Keyboard& keyboard, QProcess& player) {
        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_space, true);
        EXPECT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no capture stream";
        player.start("paplay", {QString::fromStdString(wav_)});
    }

    enum class Told { offered, errorShown, nothing };

    // Push-to-talk held through the sentence, with the sound server killed `into` the sentence and
    // started again after the release. When Murmly offers what it captured, the message is closed,
    // which discards it. Needs log_.
    Told dictateCutByTheSoundServer(PrivateSoundServer& sound, std::chrono::milliseconds into) {
        const std::vector<Window> before = windowsTitled("Murmly");
        const qint64 logBefore = QFileInfo(log_).size();
        Keyboard keyboard;
        QProcess player;
        holdPushToTalkAndPlay(keyboard, player);
        player.waitForStarted();
        waitUntil([] { return false; }, into);
        sound.kill();
        Window message = None;
        auto errorShown = [&] {
            QFile log(log_);
            if (!log.open(QIODevice::ReadOnly) || !log.seek(logBefore)) return false;
            const QByteArray told = log.readAll();
            return told.contains("shown to the user: The microphone stopped") ||
                   told.contains("shown to the user: Audio engine error");
        };
        const bool offered = waitUntil([&] { return (message = newMurmlyWindow(before)) != None; }, 10s);
        player.waitForFinished(10000);
        keyboard.key(XK_space, false);
        keyboard.key(XK_Alt_L, false);
        if (offered) {
            closeWindow(message);
            waitUntil([&] { return newMurmlyWindow(before) == None; }, 5s);
        }
        const Told told = offered ? Told::offered : errorShown() ? Told::errorShown : Told::nothing;
        EXPECT_TRUE(sound.restart()) << "the sound server did not start again";
        focusTextWindow();
        waitUntil([] { return false; }, 300ms);
        return told;
    }

    // Push-to-talk held through the sentence played into the sound server, released after it.
    void dictateWithPushToTalk() {
        Keyboard keyboard;
        QProcess player;
        holdPushToTalkAndPlay(keyboard, player);
        ASSERT_TRUE(player.waitForFinished(30000));
        waitUntil([] { return false; }, 500ms);  // the end of the sentence reaches the capture
        keyboard.key(XK_space, false);
        keyboard.key(XK_Alt_L, false);
    }

    void terminateMurmly() {
        ASSERT_EQ(::kill(static_cast<pid_t>(murmly_.processId()), SIGTERM), 0);
    }

    // Ends Murmly with SIGTERM and checks it left in the ordinary way well inside the keyring's
    // limit (15 s), which a wait for a keyring call would have run into.
    void quitWithinTheKeyringLimit() {
        const auto quit = std::chrono::steady_clock::now();
        terminateMurmly();
        ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 60s)) << "Murmly did not end";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - quit);
        EXPECT_LT(took, 8s) << "the quit took " << took.count() << " ms";
        EXPECT_EQ(murmly_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(murmly_.exitCode(), 0);
    }

    // Where Murmly's log goes, when not to this process's: what it told the user is read there.
    QString log_;
    fs::path store_;
    std::string wav_;
    QTemporaryDir home_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QProcess murmly_;
};

class QuitTest : public QuitFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(QuitTest, NeitherTheDictationNorTheClipboardIsLost) {
    const Scenario scenario = GetParam();
    // A pipe whose write end Murmly inherits, as from a launcher that waits for its output to end.
    int inherited[2];
    ASSERT_EQ(::pipe2(inherited, O_CLOEXEC), 0);
    const int launcherEnd = ::fcntl(inherited[1], F_DUPFD, 3);  // without close-on-exec
    ::close(inherited[1]);
    startMurmly();
    ::close(launcherEnd);
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "PREVIOUS"; }));

    // Push-to-talk, held through the sentence; for a quit while recording, the toggle shortcut,
    // so that no key is held when Murmly pastes on its way out (as after the tray's Quit).
    Keyboard keyboard;
    if (scenario.at == QuitAt::recording) {
        keyboard.tap(XK_Alt_L, XK_d);
    } else {
        keyboard.key(XK_Alt_L, true);
        keyboard.key(XK_space, true);
    }
    ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no capture stream";
    QProcess player;
    player.start("paplay", {QString::fromStdString(wav_)});
    ASSERT_TRUE(player.waitForStarted());
    if (scenario.at == QuitAt::recording) {
        waitUntil([] { return false; }, scenario.delay);
        terminateMurmly();
    }
    ASSERT_TRUE(player.waitForFinished(30000));
    if (scenario.at == QuitAt::afterRelease) {
        waitUntil([] { return false; }, 500ms);  // the end of the sentence reaches the capture
        keyboard.key(XK_space, false);
        keyboard.key(XK_Alt_L, false);
        if (scenario.delay.count() > 0) waitUntil([] { return false; }, scenario.delay);
        terminateMurmly();
    }
    ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "Murmly did not end";
    EXPECT_EQ(murmly_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(murmly_.exitCode(), 0);

    waitUntil([&] { return false; }, 300ms);  // the window's last change, if any
    std::vector<std::string> stored;
    {
        persistence::ModelContainer history(store_, TranscriptionRecord::schema());
        for (const auto& record : TranscriptionRecord::fetch(history.mainContext())) stored.push_back(record->text());
    }
    if (scenario.at == QuitAt::recording) {
        // Cut short by the quit: whatever was heard is pasted and stored, or nothing is.
        if (stored.empty()) {
            EXPECT_TRUE(window.text().isEmpty()) << window.text().toStdString();
        } else {
            EXPECT_EQ(stored.size(), 1u);
            EXPECT_EQ(window.text().toStdString(), stored.front());
        }
    } else {
        EXPECT_EQ(window.text().toStdString(), test::parakeetDictationText()) << "not pasted";
        EXPECT_EQ(stored, std::vector<std::string>{test::parakeetDictationText()}) << "not stored";
    }
    // Murmly has gone; the clipboard holds what the user had, in every type.
    QClipboard* clipboard = QGuiApplication::clipboard();
    EXPECT_TRUE(waitUntil([&] { return clipboard->text() == "PREVIOUS"; }, 5s))
        << "the clipboard holds '" << clipboard->text().toStdString() << "'";
    const QMimeData* contents = clipboard->mimeData();
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->data("image/png"), QByteArray("\x89PNG\r\n\x1a\nfake-image-bytes", 24));
    // The keeper serving that clipboard holds nothing Murmly inherited: the launcher's pipe ends.
    pollfd end{inherited[0], POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&end, 1, 5000) == 1 && ::read(inherited[0], &byte, 1) == 0)
        << "a program Murmly left behind holds a descriptor Murmly inherited";
    ::close(inherited[0]);
}

// A dictation with cloud enhancement whose key sits in a keyring that never answers (a locked
// collection whose unlock prompt nobody answers): the keychain call would hold the enhancement
// for its whole time limit (15 s). Quit does not wait for it: the raw transcript is pasted and
// stored, and the application ends within its quit wait.
TEST_F(QuitFixture, ALockedKeyringDoesNotHoldUpTheQuit) {
    testing::SilentSecretService keyring;
    ASSERT_TRUE(keyring.ready()) << keyring.problem();
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(keyring.address()));
    std::ofstream(fs::path(home_.path().toStdString()) / "XDG_CONFIG_HOME/Murmly/settings.json")
        << R"({"isOnboardingComplete": true, "selectedSTTEngine": "parakeet", "llmEnabled": true,)"
        << R"( "llmProvider": "openai", "openai_api_key_exists": true, "keychain_metadata_migrated": true})";
    startMurmly();
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    ASSERT_NO_FATAL_FAILURE(dictateWithPushToTalk());
    waitUntil([] { return false; }, 2s);  // transcribed: the enhancement waits for the keyring
    EXPECT_TRUE(window.text().isEmpty()) << "pasted before the quit: " << window.text().toStdString();
    ASSERT_NO_FATAL_FAILURE(quitWithinTheKeyringLimit());
    waitUntil([&] { return window.text().toStdString() == test::parakeetDictationText(); }, 10s);
    EXPECT_EQ(window.text().toStdString(), test::parakeetDictationText()) << "the raw transcript was not pasted";
    std::vector<std::string> stored;
    {
        persistence::ModelContainer history(store_, TranscriptionRecord::schema());
        for (const auto& record : TranscriptionRecord::fetch(history.mainContext())) stored.push_back(record->text());
    }
    EXPECT_EQ(stored, std::vector<std::string>{test::parakeetDictationText()}) << "not stored";
}

// Murmly started again (from the application menu, or by a shortcut's `murmly --toggle`) while a
// quit takes its seconds: here the quit waits for a history that another program keeps locked,
// with a dictation to save. The new start must not hand its request to the copy that is going
// away: once the quit is over, a Murmly runs.
TEST_F(QuitFixture, AStartDuringAQuitLeavesAMurmlyRunning) {
    startMurmly();
    TextWindow window;
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    SqliteLockHolder locker(store_);
    ASSERT_TRUE(locker.held());
    ASSERT_NO_FATAL_FAILURE(dictateWithPushToTalk());
    ASSERT_TRUE(waitUntil([&] { return window.text().toStdString() == test::parakeetDictationText(); }, 20s))
        << window.text().toStdString();
    terminateMurmly();
    waitUntil([] { return false; }, 500ms);  // into the quit's wait for the history
    ASSERT_EQ(murmly_.state(), QProcess::Running) << "the quit did not wait";

    QProcess again;
    again.setProcessEnvironment(environment_);
    again.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    again.setStandardOutputFile(QProcess::nullDevice());
#ifdef MURMLY_APP_BINARY
    again.start(MURMLY_APP_BINARY, {});
#endif
    ASSERT_TRUE(again.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "the quitting Murmly did not end";
    EXPECT_EQ(murmly_.exitCode(), 0);
    locker.release();
    EXPECT_TRUE(waitUntil([&] { return !windowsTitled("Murmly").empty(); }, 30s)) << "no Murmly window after the quit";
    waitUntil([] { return false; }, 1s);
    EXPECT_EQ(again.state(), QProcess::Running) << "the new start ended with " << again.exitCode();
    if (again.state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(again.processId()), SIGTERM);
        if (!again.waitForFinished(30000)) again.kill();
    }
    again.waitForFinished(5000);
}

// The desktop's toggle shortcut runs `murmly --toggle`, pressed as Murmly quits. The press that
// stops the recording the quit ends is taken by the quitting copy: it opens no microphone in a
// next copy, and, when it comes late, it does not stop the recording the user starts after it.
// A toggle as an idle Murmly quits starts a recording, as any start does.
TEST_F(QuitFixture, AToggleDuringAQuitDoesWhatTheUserMeant) {
    const struct {
        const char* name;
        bool recording;     // what Murmly did when it was told to quit
        int toggles;        // `murmly --toggle` runs, each once the one before reached a Murmly
        bool recordsAfter;  // the last of them is the running copy, recording
    } cases[] = {{"the stop pressed just after the quit", true, 1, false},
                 {"a late stop, then a start", true, 2, true},
                 {"a start as an idle Murmly quits", false, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(startMurmly());
        TextWindow window;
        ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
        QProcess player;
        if (c.recording) {
            // A sentence, so that the quit takes its time to transcribe and paste it.
            Keyboard().tap(XK_Alt_L, XK_d);
            ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no recording";
            player.start("paplay", {QString::fromStdString(wav_)});
            ASSERT_TRUE(player.waitForFinished(30000));
        }
        // The press comes right after: the program it runs takes its time to start.
        terminateMurmly();
        std::vector<std::unique_ptr<QProcess>> toggles;
        for (int i = 0; i < c.toggles; ++i) {
            // The one before has reached a Murmly: taken and ended, or waiting for the quit's end.
            if (!toggles.empty()) {
                waitUntil([&] { return toggles.back()->state() == QProcess::NotRunning || murmly_.state() == QProcess::NotRunning; }, 30s);
            }
            auto& toggle = *toggles.emplace_back(std::make_unique<QProcess>());
            toggle.setProcessEnvironment(environment_);
            toggle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            toggle.setStandardOutputFile(QProcess::nullDevice());
#ifdef MURMLY_APP_BINARY
            toggle.start(MURMLY_APP_BINARY, {"--toggle"});
#endif
            ASSERT_TRUE(toggle.waitForStarted());
        }
        ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "Murmly did not end";
        EXPECT_EQ(murmly_.exitCode(), 0);

        // Every toggle but the running copy's was taken by a Murmly, and ended.
        const std::size_t handedOver = c.recordsAfter ? toggles.size() - 1 : toggles.size();
        for (std::size_t i = 0; i < handedOver; ++i) {
            EXPECT_TRUE(waitUntil([&] { return toggles[i]->state() == QProcess::NotRunning; }, 20s))
                << "toggle " << i + 1 << " became a Murmly of its own";
            EXPECT_EQ(toggles[i]->exitCode(), 0) << "toggle " << i + 1;
        }
        if (c.recordsAfter) {
            EXPECT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 30s)) << "the start records nothing";
            EXPECT_EQ(toggles.back()->state(), QProcess::Running) << "the start ended with " << toggles.back()->exitCode();
        }
        for (auto& toggle : toggles) {
            if (toggle->state() == QProcess::NotRunning) continue;
            ::kill(static_cast<pid_t>(toggle->processId()), SIGTERM);
            if (!toggle->waitForFinished(30000)) toggle->kill();
            toggle->waitForFinished(5000);
        }
        EXPECT_TRUE(waitUntil([] { return desktoptest::recordingStreams() == 0; }, 10s));
    }
}

// Whether the process `pid` is stopped (by SIGSTOP): the state in /proc/<pid>/stat, after the
// command name in parentheses.
bool processStopped(qint64 pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 1).trimmed().startsWith('T');
}

// The desktop's toggle shortcut pressed during a recording that Murmly's own shortcut began, whose
// program comes to run only after a quit ended that recording (a loaded desktop, a slow launcher):
// it was that recording's stop, which the quit did. It starts no Murmly and no recording, and it
// reaches no copy started after the quit (here this process holds the lock, as a start that only
// showed the window would, and takes what comes).
TEST_F(QuitFixture, AToggleHeldBackUntilAfterTheQuitIsTheStopOfTheRecordingItEnded) {
    for (const bool startBetween : {false, true}) {
        SCOPED_TRACE(startBetween ? "a start between the quit and the toggle" : "nothing between");
        ASSERT_NO_FATAL_FAILURE(startMurmly());
        TextWindow window;
        ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
        Keyboard().tap(XK_Alt_L, XK_d);
        ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no recording";
        // Pressed now, and held back before it runs: the program keeps its process's start time.
        QProcess toggle;
        toggle.setProcessEnvironment(environment_);
        toggle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        toggle.setStandardOutputFile(QProcess::nullDevice());
#ifdef MURMLY_APP_BINARY
        toggle.start("sh", {"-c", "kill -STOP $$ && exec \"$0\" --toggle", MURMLY_APP_BINARY});
#endif
        ASSERT_TRUE(toggle.waitForStarted());
        const auto pid = static_cast<pid_t>(toggle.processId());
        ASSERT_TRUE(waitUntil([&] { return processStopped(pid); }, 10s)) << "the toggle was not held back";
        terminateMurmly();
        ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "Murmly did not end";
        EXPECT_EQ(murmly_.exitCode(), 0);

        std::optional<SingleInstance> running;
        std::vector<QByteArray> received;
        if (startBetween) {
            running.emplace(environment_.value("XDG_RUNTIME_DIR") + "/murmly");
            ASSERT_TRUE(running->claim());
            QObject::connect(&*running, &SingleInstance::requestReceived, [&](const QByteArray& request) { received.push_back(request); });
        }
        ::kill(pid, SIGCONT);
        EXPECT_TRUE(waitUntil([&] { return toggle.state() == QProcess::NotRunning; }, 30s))
            << "the late stop became a Murmly of its own";
        EXPECT_EQ(toggle.exitCode(), 0);
        EXPECT_TRUE(received.empty()) << "the late stop reached the copy started after the quit";
        if (toggle.state() != QProcess::NotRunning) {
            ::kill(pid, SIGTERM);
            if (!toggle.waitForFinished(30000)) toggle.kill();
            toggle.waitForFinished(5000);
        }
        EXPECT_TRUE(waitUntil([] { return desktoptest::recordingStreams() == 0; }, 10s));
    }
}

// The first start of a version that keeps key settings, with a keyring that never answers (a
// locked collection whose unlock prompt nobody answers): the migration of the key settings waits
// on the keyring, up to its limit (15 s) per key. Quit does not wait for it, and nothing is lost:
// the migration has not counted as done, so the next start, with the keyring answering, brings
// the key settings up to date from the key, which is where it was.
TEST_F(QuitFixture, AKeyMigrationWaitingOnALockedKeyringDoesNotHoldUpTheQuit) {
    keychain::SecretServiceKeychain desktopKeyring;
    const std::string key = "sk-migrated-0123456789abcdefghij";
    const std::string account = "openai_api_key";
    ASSERT_EQ(desktopKeyring.add({APIKeyStore::service, account, {key.begin(), key.end()}}), keychain::status::success);
    const fs::path settingsFile = fs::path(home_.path().toStdString()) / "XDG_CONFIG_HOME/Murmly/settings.json";
    auto settings = [&] {
        QFile file(QString::fromStdString(settingsFile.string()));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object() : QJsonObject();
    };
    {
        testing::SilentSecretService locked;
        ASSERT_TRUE(locked.ready()) << locked.problem();
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(locked.address()));
        startMurmly();
        waitUntil([] { return false; }, 1s);  // the migration waits on the keyring
        ASSERT_NO_FATAL_FAILURE(quitWithinTheKeyringLimit());
        EXPECT_FALSE(settings().value("keychain_metadata_migrated").toBool()) << "counted as done";
        EXPECT_FALSE(settings().contains(QString::fromStdString(account + "_exists")));
    }
    // The next start, with the keyring answering.
    environment_.insert("DBUS_SESSION_BUS_ADDRESS", qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    startMurmly();
    EXPECT_TRUE(waitUntil([&] { return settings().value("keychain_metadata_migrated").toBool(); }, 20s));
    terminateMurmly();
    ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "Murmly did not end";
    EXPECT_TRUE(settings().value("keychain_metadata_migrated").toBool());
    EXPECT_TRUE(settings().value(QString::fromStdString(account + "_exists")).toBool());
    EXPECT_EQ(settings().value(QString::fromStdString(account + "_preview")).toString().toStdString(),
              APIKeyStore::maskedPreview(key));
    std::vector<std::uint8_t> stored;
    EXPECT_EQ(desktopKeyring.copy(APIKeyStore::service, account, stored), keychain::status::success);
    EXPECT_EQ(std::string(stored.begin(), stored.end()), key) << "the key is not where it was";
    desktopKeyring.remove(APIKeyStore::service, account);
}

// The sound server dies 2.5 s into a dictation, and Murmly asks whether to transcribe what it
// heard. Murmly ends before the user answers: by the Quit button of its window (which takes the
// focus with the click, under a window manager), by SIGTERM (as at logout), or by SIGTERM during
// the next dictation, made once the sound server is back. The words held are not lost: they are
// pasted into the text window, which is still there, and stored, after that next dictation's.
TEST_F(QuitFixture, WordsHeldAfterTheMicrophoneStoppedOutliveTheQuit) {
    testing::TestWindowManager manager;
    ASSERT_TRUE(manager.started()) << "openbox did not start (tools/install-deps.sh installs it)";
    enum class Quit { button, signal, duringTheNextDictation };
    const struct {
        const char* name;
        Quit quit;
    } cases[] = {{"the Quit button", Quit::button},
                 {"SIGTERM", Quit::signal},
                 {"SIGTERM during the next dictation", Quit::duringTheNextDictation}};
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready());
    ScopedEnvironment environment;  // for the player
    environment.set("PULSE_SERVER", sound.address());
    environment_.insert("PULSE_SERVER", QString::fromStdString(sound.address()));
    const auto storedTexts = [&] {
        std::vector<std::string> texts;
        if (!fs::exists(store_)) return texts;
        persistence::ModelContainer history(store_, TranscriptionRecord::schema());
        for (const auto& record : TranscriptionRecord::fetch(history.mainContext())) texts.push_back(record->text());
        return texts;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t storedBefore = storedTexts().size();
        ASSERT_NO_FATAL_FAILURE(startMurmly());
        const Window menuWindow = windowsTitled("Murmly").front();
        TextWindow window({"--clipboard", "PREVIOUS"});
        ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
        const std::vector<Window> before = windowsTitled("Murmly");
        Keyboard keyboard;
        const auto dictateInto = [&](QProcess& player) {
            keyboard.tap(XK_Alt_L, XK_d);
            ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no capture stream";
            player.start("paplay", {QString::fromStdString(wav_)});
            ASSERT_TRUE(player.waitForStarted());
            waitUntil([] { return false; }, 2500ms);
        };
        QProcess player;
        ASSERT_NO_FATAL_FAILURE(dictateInto(player));
        sound.kill();
        ASSERT_TRUE(waitUntil([&] { return newMurmlyWindow(before) != None; }, 10s)) << "Murmly did not ask";
        player.waitForFinished(10000);
        ASSERT_TRUE(sound.restart()) << "the sound server did not start again";
        QProcess next;
        switch (c.quit) {
        case Quit::button: {
            const auto icons = desktoptest::menuWindowIcons(menuWindow);
            ASSERT_FALSE(icons.empty()) << "the menu window's icon buttons were not found";
            desktoptest::clickAt(icons.front().first, icons.front().second);
            break;
        }
        case Quit::signal: terminateMurmly(); break;
        case Quit::duringTheNextDictation:
            focusTextWindow();
            ASSERT_NO_FATAL_FAILURE(dictateInto(next));
            terminateMurmly();
            break;
        }
        ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s)) << "Murmly did not end";
        EXPECT_EQ(murmly_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(murmly_.exitCode(), 0);
        next.waitForFinished(10000);
        waitUntil([] { return false; }, 300ms);  // the window's last change, if any

        const std::vector<std::string> stored = storedTexts();
        const std::size_t added = stored.size() - storedBefore;
        EXPECT_EQ(added, c.quit == Quit::duringTheNextDictation ? 2u : 1u) << "not stored";
        // Newest first: this run's dictations, each what was heard until its end (a cut at some
        // offsets makes the fixture recogniser hear a syllable twice), all in the window.
        std::size_t length = 0;
        for (std::size_t i = 0; i < added; ++i) {
            EXPECT_EQ(stored[i].rfind("hel", 0), 0u) << "'" << stored[i] << "' was not said";
            EXPECT_TRUE(window.text().contains(QString::fromStdString(stored[i])))
                << "'" << stored[i] << "' is not in the window, which holds '" << window.text().toStdString() << "'";
            length += QString::fromStdString(stored[i]).size();
        }
        EXPECT_EQ(static_cast<std::size_t>(window.text().size()), length) << window.text().toStdString();
    }
}

// A soak run by hand, not by the test command: MURMLY_SOAK_DICTATIONS=<n> runs n dictations in
// sessions of one to three, with faults injected at random: the history's disk filled and freed,
// its write lock held by another process for a while, the sound server killed during a recording
// and started again, and Murmly ended with SIGTERM at a random moment after the last dictation of
// a session, sometimes while the disk is still full or the lock still held. Every dictation must
// end pasted and stored, or reported: cut by the sound server (Murmly says the microphone stopped
// and offers what it captured; the soak declines), or pasted while Murmly ended with the history
// unwritable. Nothing else may be pasted (no fragment of a cut dictation), and the clipboard must
// hold the user's copy after every end. Prints the counts (and a line per session, to follow it).
TEST_F(QuitFixture, Soak) {
    const char* wanted = std::getenv("MURMLY_SOAK_DICTATIONS");
    if (!wanted) GTEST_SKIP() << "a soak is run by hand: MURMLY_SOAK_DICTATIONS=<dictations>";
    const int total = std::atoi(wanted);
    // MURMLY_SOAK_MINUTES=<m> starts no session after m minutes, whatever the count.
    const char* minutes = std::getenv("MURMLY_SOAK_MINUTES");
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes ? std::atoi(minutes) : 100000);
    std::mt19937 random(std::random_device{}());
    auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(random) < p; };
    FullDisk disk(store_.parent_path());
    std::cout << "soak: the full disk is " << disk.kind() << "\n";
    // A sound server of the soak's own, so that killing it takes nothing from other tests.
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.ready());
    ScopedEnvironment environment;
    environment.set("PULSE_SERVER", sound.address());
    environment_.insert("PULSE_SERVER", QString::fromStdString(sound.address()));
    int dictations = 0, filled = 0, locks = 0, soundKills = 0, quits = 0;
    int lost = 0, reported = 0, cutAndReported = 0, cutAndToldWithoutOffer = 0, clipboardsLost = 0;
    log_ = home_.path() + "/murmly.log";
    std::size_t storedBefore = 0;
    for (int session = 0; dictations < total && std::chrono::steady_clock::now() < end; ++session) {
        startMurmly();
        const QString copied = QString("COPIED-%1").arg(session);
        TextWindow window({"--clipboard", copied});
        ASSERT_TRUE(window.waitReady());
        const int count = std::min(total - dictations, 1 + static_cast<int>(random() % 3));
        int pasted = 0;  // dictations of this session that must reach the window
        bool unwritableAtTheEnd = false;
        for (int k = 0; k < count; ++k) {
            std::unique_ptr<SqliteLockHolder> locker;
            if (chance(0.25)) {
                disk.fill();
                ++filled;
            }
            if (chance(0.25) && fs::exists(store_)) {
                locker = std::make_unique<SqliteLockHolder>(store_);
                if (locker->held()) ++locks;
            }
            const bool cut = chance(0.2);
            if (cut) {
                ++soundKills;
                const auto into = std::chrono::milliseconds(200 + random() % 1800);
                const Told told = dictateCutByTheSoundServer(sound, into);
                if (told != Told::nothing) {
                    ++cutAndReported;
                    if (told == Told::errorShown) ++cutAndToldWithoutOffer;
                } else {
                    ++lost;
                    ADD_FAILURE() << "session " << session << ": the sound server was killed " << into.count()
                                  << " ms into the sentence and Murmly said nothing";
                }
            } else {
                ASSERT_NO_FATAL_FAILURE(dictateWithPushToTalk());
                ++pasted;
            }
            ++dictations;
            const bool last = k + 1 == count;
            if (!last) {
                // The next dictation starts once this one is pasted.
                const QString expected = QString::fromStdString(test::parakeetDictationText()).repeated(pasted);
                EXPECT_TRUE(waitUntil([&] { return window.text() == expected; }, 20s)) << window.text().toStdString();
                waitUntil([] { return false; }, std::chrono::milliseconds(700 + random() % 1500));
            } else {
                waitUntil([] { return false; }, std::chrono::milliseconds(random() % 2500));
            }
            if (locker) {
                if (!last || chance(0.5)) locker.reset();  // else held through the quit, released after
            }
            if (!last || chance(0.6)) disk.free();
            if (last) {
                // Murmly ends while the history cannot be written: what waits is reported, not stored.
                unwritableAtTheEnd = fs::exists(store_.parent_path() / "filler") || locker != nullptr;
                ++quits;
                terminateMurmly();
                ASSERT_TRUE(waitUntil([&] { return murmly_.state() == QProcess::NotRunning; }, 30s));
                EXPECT_EQ(murmly_.exitCode(), 0);
            }
            if (locker) locker.reset();
        }
        disk.free();
        const QString expected = QString::fromStdString(test::parakeetDictationText()).repeated(pasted);
        EXPECT_TRUE(waitUntil([&] { return window.text() == expected; }, 5s))
            << "session " << session << ": the window holds '" << window.text().toStdString() << "', not "
            << pasted << " dictations";
        std::size_t stored = 0;
        {
            persistence::ModelContainer history(store_, TranscriptionRecord::schema());
            stored = TranscriptionRecord::fetch(history.mainContext()).size();
        }
        const int added = static_cast<int>(stored) - static_cast<int>(storedBefore);
        const int missing = pasted - added;
        EXPECT_LE(added, pasted) << "session " << session << ": a cut dictation was stored";
        storedBefore = stored;
        if (missing > 0 && unwritableAtTheEnd) {
            reported += missing;  // Murmly ended on a full disk or under a lock, and said so
        } else if (missing > 0) {
            lost += missing;
        }
        if (!waitUntil([&] { return QGuiApplication::clipboard()->text() == copied; }, 5s)) ++clipboardsLost;
        std::cout << "soak: session " << session << " done: " << dictations << " dictations, " << lost << " lost, "
                  << cutAndReported + reported << " reported, " << clipboardsLost << " clipboards lost" << std::endl;
    }
    std::cout << "soak: " << dictations << " dictations; faults: " << filled << " disks filled, " << locks
              << " locks held, " << soundKills << " sound servers killed and restarted mid-recording, " << quits
              << " quits (SIGTERM); " << lost << " dictations lost, " << cutAndReported + reported
              << " reported (" << cutAndReported << " cut by the sound server, " << cutAndToldWithoutOffer
              << " of them before anything was recorded, " << reported
              << " not stored as Murmly ended on a full disk or under a lock), " << clipboardsLost
              << " clipboards lost\n";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(clipboardsLost, 0);
}

INSTANTIATE_TEST_SUITE_P(
    EachStage, QuitTest,
    ::testing::Values(Scenario{"WhileRecording", QuitAt::recording, 1500ms},
                      Scenario{"AtTheRelease", QuitAt::afterRelease, 0ms},
                      Scenario{"WhileTranscribingOrPasting", QuitAt::afterRelease, 150ms},
                      Scenario{"AroundThePasteKeys", QuitAt::afterRelease, 400ms},
                      Scenario{"BeforeTheRestore", QuitAt::afterRelease, 800ms},
                      Scenario{"AfterTheDictation", QuitAt::afterRelease, 3000ms}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmly
