// Murmly on a real wlroots compositor: Sway, headless, with XWayland (tools/with-desktop.sh
// --desktop=sway). Murmly runs as an X11 client through XWayland, as on a user's Sway, with the
// fixture Parakeet model; a dictation is `murmly --toggle` twice (what a Sway binding runs) around
// the fixture sentence played into the sound server. The targets are real terminals: foot (a
// native Wayland window) and xterm (an X11 one). wlroots' XWayland bridge passes an X11 program's
// clipboard to Wayland only while an XWayland window has the focus, which is what these tests
// are about. Skipped outside the Sway desktop.
#include "tests/Murmly/Engines/ParakeetDictationAudio.hpp"
#include "tests/support/DataControlClient.hpp"
#include "tests/support/MurmlyHome.hpp"
#include "tests/support/TypingTerminal.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QThread::msleep(50);
    }
    return true;
}

void pause(std::chrono::milliseconds duration) { QThread::msleep(static_cast<unsigned long>(duration.count())); }

struct Output {
    int exitCode = -1;
    QByteArray out;
};

Output run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Output output;
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return output;
    }
    output.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    output.out = process.readAllStandardOutput();
    return output;
}

// What a Wayland client pastes (wl-paste), without the newline wl-paste adds.
std::string waylandClipboard() {
    const Output output = run("wl-paste", {"--no-newline"});
    return output.exitCode == 0 ? output.out.toStdString() : std::string("<no selection>");
}

// Whether Sway's tree has a window matching `matches`.
bool swayHas(const std::function<bool(const QJsonObject&)>& matches) {
    const Output tree = run("swaymsg", {"-t", "get_tree", "--raw"});
    std::function<bool(const QJsonObject&)> search = [&](const QJsonObject& node) {
        if (matches(node)) return true;
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const auto& child : node.value(children).toArray()) {
                if (search(child.toObject())) return true;
            }
        }
        return false;
    };
    return search(QJsonDocument::fromJson(tree.out).object());
}

// The application under test: the one built here, or another build named in
// MURMLY_APP_UNDER_TEST (to see an older one fail).
QString appBinary() {
    if (const char* other = std::getenv("MURMLY_APP_UNDER_TEST")) return other;
#ifdef MURMLY_APP_BINARY
    return MURMLY_APP_BINARY;
#else
    return {};
#endif
}

// Whether Sway's keyboard focus is on a window matching `matches`.
bool swayFocuses(const std::function<bool(const QJsonObject&)>& matches) {
    return swayHas([&](const QJsonObject& node) { return node.value("focused").toBool() && matches(node); });
}

// The test's terminals: foot (native) with the app id, xterm (X11) with the class murmly-test-<program>.
std::function<bool(const QJsonObject&)> terminalNamed(const QString& program) {
    const QString name = "murmly-test-" + program;
    return [name](const QJsonObject& node) {
        return node.value("app_id").toString() == name ||
               node.value("window_properties").toObject().value("class").toString() == name;
    };
}

bool isMurmlysWindow(const QJsonObject& node) { return node.value("name").toString() == "Murmly"; }

class SwayFixture : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(MURMLY_APP_BINARY) || !defined(MURMLY_WAYLAND_KEYS)
        GTEST_SKIP() << "the application or the key presser is not built";
#else
        if (qEnvironmentVariableIsEmpty("SWAYSOCK") || qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
            qEnvironmentVariableIsEmpty("DISPLAY")) {
            GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
        }
        ASSERT_TRUE(home_.isValid());
        environment_ = desktoptest::environmentReadyToDictate(home_.path());
        wav_ = home_.filePath("dictation.wav");
        test::writeWav(wav_.toStdString(), test::parakeetDictationAudio(2, 2));
        log_ = home_.filePath("murmly.log");
#endif
    }

    void TearDown() override {
        stopEverything();
    }

    void stopEverything() {
        std::vector<QProcess*> processes{&murmly_, &monitor_};
        for (auto& [program, terminal] : terminals_) processes.push_back(terminal.get());
        for (QProcess* process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        terminals_.clear();
        // The clipboard of the next test starts empty-handed: a keeper left by Murmly ends when
        // another program sets the clipboard.
        run("wl-copy", {"--clear"});
    }

    // A terminal ("foot" or "xterm") whose shell writes what it receives to a file at once (no
    // line editing); it takes the focus as it opens.
    void startTerminal(const QString& program) {
        const QString typed = home_.filePath(program + ".typed");
        QFile::remove(typed);
        auto terminal = murmly::testing::startTypingTerminal(program, typed);
        ASSERT_TRUE(terminal->waitForStarted());
        terminals_[program] = std::move(terminal);
        ASSERT_TRUE(waitUntil([&] { return swayHas(terminalNamed(program)); }, 20s)) << "the terminal did not appear";
    }

    // The keyboard focus to a test terminal, as a click on it would.
    void focusTerminal(const QString& program) {
        run("swaymsg", {"[app_id=murmly-test-" + program + "] focus"});
        run("swaymsg", {"[class=murmly-test-" + program + "] focus"});
        ASSERT_TRUE(waitUntil([&] { return swayFocuses(terminalNamed(program)); }, 10s)) << "the terminal did not get the focus";
    }

    // The keyboard focus to Murmly's window, as a click on its Start or Stop button gives it.
    void focusMurmly() {
        run("swaymsg", {"[title=\"^Murmly$\"] focus"});
        ASSERT_TRUE(waitUntil([] { return swayFocuses(isMurmlysWindow); }, 10s)) << "Murmly's window did not get the focus";
    }

    std::string typed(const QString& program) const {
        QFile file(home_.filePath(program + ".typed"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    void startMurmly(const QStringList& arguments = {}) {
#ifdef MURMLY_APP_BINARY
        murmly_.setProcessEnvironment(environment_);
        murmly_.setStandardErrorFile(log_);
        murmly_.setStandardOutputFile(QProcess::nullDevice());
        murmly_.start(appBinary(), arguments);
        ASSERT_TRUE(murmly_.waitForStarted());
        if (arguments.contains("--toggle")) {
            // That start opens no window: it records once the model is loaded.
            ASSERT_TRUE(waitUntil([] { return !run("pactl", {"list", "short", "source-outputs"}).out.trimmed().isEmpty(); }, 30s))
                << "Murmly did not start recording";
            return;
        }
        ASSERT_TRUE(waitUntil([] { return swayHas(isMurmlysWindow); }, 30s)) << "the Murmly window did not appear";
#endif
    }

    // What a Sway binding to `murmly --toggle` runs.
    void toggle() {
#ifdef MURMLY_APP_BINARY
        ASSERT_EQ(run(appBinary(), {"--toggle"}, environment_).exitCode, 0);
#endif
    }

    // The fixture sentence into the recording under way, then the toggle that ends it; returns once
    // `done` holds (or after 30 s), and the clipboard restore after a paste had its time.
    void speakAndStop(const std::function<bool()>& done) {
        pause(700ms);  // the capture stream starts
        ASSERT_EQ(run("paplay", {wav_}).exitCode, 0);
        pause(500ms);  // the end of the sentence reaches the capture
        toggle();
        waitUntil(done, 30s);
        pause(1s);
    }

    // A dictation of the fixture sentence, started and stopped by the toggle.
    void dictate(const std::function<bool()>& done) {
        toggle();
        speakAndStop(done);
    }

    // Whether Murmly told the user of a failure (its log has what it showed).
    bool told() const { return logText().find("shown to the user") != std::string::npos; }

    // The desktop notifications asked for since watchNotifications().
    void watchNotifications() {
        // Line by line: into a pipe, dbus-monitor's output would wait in its buffer.
        monitor_.start("stdbuf", {"-oL", "dbus-monitor", "--session", "interface='org.freedesktop.Notifications'"});
        ASSERT_TRUE(monitor_.waitForStarted());
        pause(500ms);
    }
    std::string notifications() {
        // This thread runs no event loop: what the monitor wrote is fetched here.
        while (monitor_.state() == QProcess::Running && monitor_.waitForReadyRead(50)) {
            notified_ += monitor_.readAllStandardOutput().toStdString();
        }
        notified_ += monitor_.readAllStandardOutput().toStdString();
        return notified_;
    }

    void quitMurmly() {
        ASSERT_EQ(::kill(static_cast<pid_t>(murmly_.processId()), SIGTERM), 0);
        ASSERT_TRUE(murmly_.waitForFinished(30000)) << "Murmly did not end";
    }

    std::string logText() const {
        QFile log(log_);
        return log.open(QIODevice::ReadOnly) ? log.readAll().toStdString() : std::string();
    }

    static std::string spoken() { return test::parakeetDictationText(); }

    QTemporaryDir home_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QString wav_;
    QString log_;
    QProcess murmly_;
    std::map<QString, std::unique_ptr<QProcess>> terminals_;
    QProcess monitor_;
    std::string notified_;
};

// foot has the focus: Murmly's keys cannot reach it, and the X11 clipboard does not reach it
// either; the text must be on the Wayland clipboard, and Ctrl+Shift+V pastes it there.
TEST_F(SwayFixture, ADictationForANativeTerminalIsOnTheWaylandClipboardAndPastesWithCtrlShiftV) {
    ASSERT_EQ(run("sh", {"-c", "printf OLDCLIP | wl-copy"}).exitCode, 0);
    watchNotifications();
    startMurmly();
    startTerminal("foot");
    focusTerminal("foot");
    dictate([&] { return notifications().find("Copied") != std::string::npos; });
    EXPECT_NE(waylandClipboard().find(spoken()), std::string::npos) << waylandClipboard() << "\n" << logText();
    // Told which keys paste in a terminal.
    EXPECT_NE(notifications().find("Ctrl+Shift+V"), std::string::npos) << notifications();
    EXPECT_EQ(typed("foot"), "") << "keys reached the native window";

    // Nothing took the focus from it: the keys go there.
    EXPECT_TRUE(swayFocuses(terminalNamed("foot")));
#ifdef MURMLY_WAYLAND_KEYS
    ASSERT_EQ(run(MURMLY_WAYLAND_KEYS, {"Control_L+Shift_L+v"}).exitCode, 0);
#endif
    EXPECT_TRUE(waitUntil([&] { return typed("foot").find(spoken()) != std::string::npos; }, 5s)) << typed("foot");

    // Kept past Murmly's end: the clipboard still holds it.
    quitMurmly();
    pause(500ms);
    EXPECT_NE(waylandClipboard().find(spoken()), std::string::npos) << waylandClipboard();
}

// xterm has the focus: the paste lands there, and the clipboard the user had comes back; quitting
// afterwards must not empty it (Sway's bridge holds CLIPBOARD_MANAGER and keeps nothing).
TEST_F(SwayFixture, QuittingAfterAPasteIntoAnX11TerminalKeepsTheUsersClipboard) {
    ASSERT_EQ(run("sh", {"-c", "printf USERCLIP | wl-copy"}).exitCode, 0);
    startMurmly();
    startTerminal("xterm");
    focusTerminal("xterm");
    dictate([&] { return typed("xterm").find(spoken()) != std::string::npos || told(); });
    EXPECT_NE(typed("xterm").find(spoken()), std::string::npos) << typed("xterm") << "\n" << logText();
    EXPECT_TRUE(waitUntil([] { return waylandClipboard() == "USERCLIP"; }, 5s)) << waylandClipboard();
    quitMurmly();
    pause(500ms);
    EXPECT_EQ(waylandClipboard(), "USERCLIP");
    // Kept as content only: none of the X11 protocol targets the user's clipboard listed over the
    // bridge is offered as a type (read, TARGETS gives atom numbers, TIMESTAMP a server time).
    const QStringList types = QString::fromUtf8(run("wl-paste", {"--list-types"}).out).split('\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(types.contains("text/plain")) << types.join(" ").toStdString();
    for (const char* target : {"TARGETS", "TIMESTAMP", "MULTIPLE"}) EXPECT_FALSE(types.contains(target)) << types.join(" ").toStdString();
}

// Beside a clipboard manager that takes every new clipboard over (as clipman does: it serves a
// copy of each new text itself), a paste into xterm, busy until the manager took the dictation
// over: xterm pastes the primary selection, which the manager leaves alone, so its read is seen
// and the paste is claimed; the manager's copy of the dictation is no newer copy of the user's,
// so the user's clipboard comes back.
TEST_F(SwayFixture, BesideAManagerTakingEveryClipboardOverAPasteIntoXtermComesBackAsPasted) {
    ASSERT_EQ(run("sh", {"-c", "printf USERCLIP | wl-copy"}).exitCode, 0);
    QProcess manager;
    const QString kept = home_.filePath("manager-kept");
    manager.start("wl-paste", {"--no-newline", "--type", "text", "--watch", "sh", "-c",
                               "cat > \"$1.new\"; cmp -s \"$1.new\" \"$1\" || { mv \"$1.new\" \"$1\"; wl-copy < \"$1\"; }", "sh", kept});
    ASSERT_TRUE(manager.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile(kept).exists(); }, 10s)) << "the manager kept nothing";
    watchNotifications();
    startMurmly();
    startTerminal("xterm");
    focusTerminal("xterm");
    toggle();
    pause(700ms);  // the capture stream starts
    ASSERT_EQ(run("paplay", {wav_}).exitCode, 0);
    pause(500ms);  // the end of the sentence reaches the capture
    const auto xterm = static_cast<pid_t>(terminals_["xterm"]->processId());
    ASSERT_EQ(::kill(xterm, SIGSTOP), 0);
    toggle();
    const auto managerKept = [&] {
        QFile file(kept);
        return file.open(QIODevice::ReadOnly) && file.readAll().toStdString().find(spoken()) != std::string::npos;
    };
    EXPECT_TRUE(waitUntil(managerKept, 20s)) << logText();
    ASSERT_EQ(::kill(xterm, SIGCONT), 0);
    EXPECT_TRUE(waitUntil([&] { return typed("xterm").find(spoken()) != std::string::npos; }, 10s)) << typed("xterm") << "\n" << logText();
    EXPECT_TRUE(waitUntil([] { return waylandClipboard() == "USERCLIP"; }, 5s)) << waylandClipboard() << "\n" << logText();
    EXPECT_EQ(notifications().find("not put back"), std::string::npos) << notifications();
    manager.kill();
    manager.waitForFinished(5000);
}

// The user's own clipboard of 1 MB, restored after a paste into xterm, is kept after the quit:
// programs that give up a read (a paste cancelled, `wl-paste | head -c 5`) or read it late end
// neither the keeper nor the clipboard, and each reader after them gets all of it, also one still
// reading when the user copies something else.
TEST_F(SwayFixture, AfterAQuitNoReaderEndsTheKeptClipboardOrCutsIt) {
    std::string user;
    for (int line = 0; user.size() < (1 << 20); ++line) user += "USERCLIP line " + std::to_string(line) + "\n";
    const QString file = home_.filePath("user-clipboard.txt");
    std::ofstream(file.toStdString(), std::ios::binary) << user;
    ASSERT_EQ(run("sh", {"-c", "wl-copy < '" + file + "'"}).exitCode, 0);
    startMurmly();
    startTerminal("xterm");
    focusTerminal("xterm");
    dictate([&] { return typed("xterm").find(spoken()) != std::string::npos || told(); });
    ASSERT_NE(typed("xterm").find(spoken()), std::string::npos) << typed("xterm") << "\n" << logText();
    ASSERT_TRUE(waitUntil([&] { return waylandClipboard() == user; }, 10s)) << "the user's clipboard did not come back";
    quitMurmly();
    pause(500ms);

    test::DataControlClient reader;
    const std::pair<const char*, test::Reading> readers[] = {
        {"closes at once", test::Reading::closesAtOnce},
        {"takes 5 bytes", test::Reading::takesFiveBytes},
        {"starts late", test::Reading::startsLate},
    };
    for (const auto& [name, reading] : readers) {
        SCOPED_TRACE(name);
        const std::string got = test::readAs(reader, reading);
        EXPECT_TRUE(got == user.substr(0, got.size())) << got.size() << " bytes";
        EXPECT_TRUE(waylandClipboard() == user) << "then wl-paste gave " << waylandClipboard().size() << " bytes";
    }
    // A program still reading when the user copies something else gets all of it.
    const int fd = reader.receive();
    ASSERT_EQ(run("sh", {"-c", "printf NEWER | wl-copy"}).exitCode, 0);
    pause(1s);
    const std::string got = test::readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(got == user) << got.size() << " bytes";
    EXPECT_EQ(waylandClipboard(), "NEWER");
}

// A Sway binding to `murmly --toggle` pressed while Murmly is not running: Murmly starts and
// records without taking the focus (no window of its own opens), and the second press pastes into
// the window the user was in.
TEST_F(SwayFixture, AColdToggleFromAnX11TerminalPastesIntoIt) {
    startTerminal("xterm");
    focusTerminal("xterm");
    ASSERT_NO_FATAL_FAILURE(startMurmly({"--toggle"}));
    EXPECT_TRUE(swayFocuses(terminalNamed("xterm"))) << "the start took the focus";
    speakAndStop([&] { return typed("xterm").find(spoken()) != std::string::npos; });
    EXPECT_NE(typed("xterm").find(spoken()), std::string::npos) << typed("xterm") << "\n" << logText();
}

// A dictation whose end finds Murmly's own window with the focus (its Stop button, or here the
// toggle pressed while that window has it), and the first one after a cold `murmly --toggle`, at
// Sway's own activation rule: the text reaches the window the user was in, or waits on the
// clipboard with a notice that says why, and the focus is back where the user was. It is never
// typed into another window (the xterm used before the native foot).
TEST_F(SwayFixture, ADictationMurmlysWindowHoldsTheFocusForReachesTheUsersWindowOrWaitsOnTheClipboard) {
    const struct {
        const char* what;
        std::vector<QString> usedInTurn;  // the last is the user's window
        bool coldToggle;
    } cases[] = {
        {"xterm, then foot, then Murmly's window", {"xterm", "foot"}, false},
        {"xterm, then Murmly's window", {"xterm"}, false},
        {"a cold toggle in foot, after xterm", {"xterm", "foot"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stopEverything();
        notified_.clear();
        QFile::remove(log_);
        ASSERT_NO_FATAL_FAILURE(watchNotifications());
        if (!c.coldToggle) {
            ASSERT_NO_FATAL_FAILURE(startMurmly());
        }
        for (const QString& program : {QString("xterm"), QString("foot")}) ASSERT_NO_FATAL_FAILURE(startTerminal(program));
        for (const QString& program : c.usedInTurn) ASSERT_NO_FATAL_FAILURE(focusTerminal(program));
        const QString users = c.usedInTurn.back();
        if (c.coldToggle) {
            ASSERT_NO_FATAL_FAILURE(startMurmly({"--toggle"}));
            EXPECT_FALSE(swayHas(isMurmlysWindow)) << "the start opened Murmly's window";
        } else {
            ASSERT_NO_FATAL_FAILURE(focusMurmly());
            toggle();
        }
        speakAndStop([&] {
            return typed(users).find(spoken()) != std::string::npos || notifications().find("Copied") != std::string::npos || told();
        });

        EXPECT_EQ(typed("xterm").find(spoken()) != std::string::npos, users == "xterm") << typed("xterm") << "\n" << logText();
        EXPECT_EQ(typed("foot"), "") << "keys reached the native window";
        if (users == "foot") {
            EXPECT_NE(waylandClipboard().find(spoken()), std::string::npos) << waylandClipboard();
            // Said truly, as a notice: a native window has the focus, and the text is on the clipboard.
            EXPECT_NE(notifications().find("Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)"), std::string::npos)
                << notifications();
            EXPECT_NE(notifications().find("native Wayland window has the keyboard focus"), std::string::npos) << notifications();
        }
        EXPECT_EQ(notifications().find("Failed"), std::string::npos) << notifications();
        EXPECT_FALSE(told()) << logText();
        EXPECT_TRUE(swayFocuses(terminalNamed(users))) << "the focus is not back in " << users.toStdString();
    }
}

// Starting Murmly again shows its window where the user is, with the focus, wherever the window
// was put away: Sway refuses an activation request for a window it does not show (it only marks
// one on another workspace urgent) and grants none at its default rule.
TEST_F(SwayFixture, StartingMurmlyAgainBringsItsWindowToTheUserWithTheFocus) {
    ASSERT_NO_FATAL_FAILURE(startMurmly());
    ASSERT_NO_FATAL_FAILURE(startTerminal("foot"));
    const struct {
        const char* where;
        QString command;  // run on Murmly's window, before the user turns to foot
    } cases[] = {
        {"behind the user's window", {}},
        {"on another workspace", "move container to workspace 9"},
        {"in the scratchpad", "move scratchpad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        if (!c.command.isEmpty()) {
            ASSERT_EQ(run("swaymsg", {"[title=\"^Murmly$\"] " + c.command}).exitCode, 0);
        }
        ASSERT_NO_FATAL_FAILURE(focusTerminal("foot"));
#ifdef MURMLY_APP_BINARY
        ASSERT_EQ(run(appBinary(), {}, environment_).exitCode, 0);
#endif
        // The focused window is on the workspace shown on the focused output.
        EXPECT_TRUE(waitUntil([] { return swayFocuses(isMurmlysWindow); }, 10s)) << "Murmly's window did not come with the focus";
    }
}

// Without a tray, quitting must not say that Murmly is still running.
TEST_F(SwayFixture, QuittingWithoutATrayDoesNotSayMurmlyIsStillRunning) {
    watchNotifications();
    startMurmly();
    pause(1s);
    quitMurmly();
    pause(1s);
    EXPECT_EQ(notifications().find("still running"), std::string::npos) << notifications();
}

}  // namespace
}  // namespace murmly

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
