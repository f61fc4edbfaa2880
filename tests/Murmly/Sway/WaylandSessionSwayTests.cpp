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
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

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
        for (QProcess* process : {&murmly_, &terminal_, &monitor_}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
        // The clipboard of the next test starts empty-handed: a keeper left by Murmly ends when
        // another program sets the clipboard.
        run("wl-copy", {"--clear"});
    }

    // A terminal whose shell writes what it receives to `typed` at once (no line editing).
    void startTerminal(const QString& program) {
        typed_ = home_.filePath(program + ".typed");
        const QString shell = "stty -icanon -echo; exec cat > '" + typed_ + "'";
        if (program == "foot") {
            terminal_.start("foot", {"--app-id=murmly-test-terminal", "sh", "-c", shell});
        } else {
            terminal_.start("xterm", {"-class", "murmly-test-terminal", "-e", "sh", "-c", shell});
        }
        ASSERT_TRUE(terminal_.waitForStarted());
        ASSERT_TRUE(waitUntil([] {
            return swayHas([](const QJsonObject& node) {
                return node.value("app_id").toString() == "murmly-test-terminal" ||
                       node.value("window_properties").toObject().value("class").toString() == "murmly-test-terminal";
            });
        }, 20s)) << "the terminal did not appear";
    }

    // The keyboard focus to the test terminal, as a click on it would.
    void focusTerminal() {
        run("swaymsg", {"[app_id=murmly-test-terminal] focus"});
        run("swaymsg", {"[class=murmly-test-terminal] focus"});
        ASSERT_TRUE(waitUntil([] {
            return swayHas([](const QJsonObject& node) {
                return node.value("focused").toBool() &&
                       (node.value("app_id").toString() == "murmly-test-terminal" ||
                        node.value("window_properties").toObject().value("class").toString() == "murmly-test-terminal");
            });
        }, 10s)) << "the terminal did not get the focus";
    }

    std::string typed() const {
        QFile file(typed_);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    void startMurmly() {
#ifdef MURMLY_APP_BINARY
        murmly_.setProcessEnvironment(environment_);
        murmly_.setStandardErrorFile(log_);
        murmly_.setStandardOutputFile(QProcess::nullDevice());
        murmly_.start(MURMLY_APP_BINARY, {});
        ASSERT_TRUE(murmly_.waitForStarted());
        ASSERT_TRUE(waitUntil([] {
            return swayHas([](const QJsonObject& node) { return node.value("name").toString() == "Murmly"; });
        }, 30s)) << "the Murmly window did not appear";
#endif
    }

    // What a Sway binding to `murmly --toggle` runs.
    void toggle() {
#ifdef MURMLY_APP_BINARY
        ASSERT_EQ(run(MURMLY_APP_BINARY, {"--toggle"}, environment_).exitCode, 0);
#endif
    }

    // A dictation of the fixture sentence; returns once `done` holds (or after 30 s), and the
    // clipboard restore after a paste had its time.
    void dictate(const std::function<bool()>& done) {
        toggle();
        pause(700ms);  // the capture stream starts
        ASSERT_EQ(run("paplay", {wav_}).exitCode, 0);
        pause(500ms);  // the end of the sentence reaches the capture
        toggle();
        waitUntil(done, 30s);
        pause(1s);
    }

    // Whether Murmly told the user something (its log has what it showed).
    bool told() const { return logText().find("shown to the user") != std::string::npos; }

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
    QString typed_;
    QProcess murmly_;
    QProcess terminal_;
    QProcess monitor_;
};

// foot has the focus: Murmly's keys cannot reach it, and the X11 clipboard does not reach it
// either; the text must be on the Wayland clipboard, and Ctrl+Shift+V pastes it there.
TEST_F(SwayFixture, ADictationForANativeTerminalIsOnTheWaylandClipboardAndPastesWithCtrlShiftV) {
    ASSERT_EQ(run("sh", {"-c", "printf OLDCLIP | wl-copy"}).exitCode, 0);
    startMurmly();
    startTerminal("foot");
    focusTerminal();
    dictate([&] { return told(); });
    EXPECT_NE(waylandClipboard().find(spoken()), std::string::npos) << waylandClipboard() << "\n" << logText();
    // Told which keys paste in a terminal.
    EXPECT_NE(logText().find("Ctrl+Shift+V"), std::string::npos) << logText();
    EXPECT_EQ(typed(), "") << "keys reached the native window";

    focusTerminal();  // a message of Murmly's may have taken it
#ifdef MURMLY_WAYLAND_KEYS
    ASSERT_EQ(run(MURMLY_WAYLAND_KEYS, {"Control_L+Shift_L+v"}).exitCode, 0);
#endif
    EXPECT_TRUE(waitUntil([&] { return typed().find(spoken()) != std::string::npos; }, 5s)) << typed();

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
    focusTerminal();
    dictate([&] { return typed().find(spoken()) != std::string::npos || told(); });
    EXPECT_NE(typed().find(spoken()), std::string::npos) << typed() << "\n" << logText();
    EXPECT_TRUE(waitUntil([] { return waylandClipboard() == "USERCLIP"; }, 5s)) << waylandClipboard();
    quitMurmly();
    pause(500ms);
    EXPECT_EQ(waylandClipboard(), "USERCLIP");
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
    focusTerminal();
    dictate([&] { return typed().find(spoken()) != std::string::npos || told(); });
    ASSERT_NE(typed().find(spoken()), std::string::npos) << typed() << "\n" << logText();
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
// records, and the second press pastes into the window the user was in, not into Murmly's own
// window that the start showed.
TEST_F(SwayFixture, AColdToggleFromAnX11TerminalPastesIntoIt) {
    startTerminal("xterm");
    focusTerminal();
#ifdef MURMLY_APP_BINARY
    murmly_.setProcessEnvironment(environment_);
    murmly_.setStandardErrorFile(log_);
    murmly_.setStandardOutputFile(QProcess::nullDevice());
    murmly_.start(MURMLY_APP_BINARY, {"--toggle"});
    ASSERT_TRUE(murmly_.waitForStarted());
#endif
    ASSERT_TRUE(waitUntil([] {
        return swayHas([](const QJsonObject& node) { return node.value("name").toString() == "Murmly"; });
    }, 30s)) << "the Murmly window did not appear";
    pause(1500ms);  // the model loads and the capture stream starts
    ASSERT_EQ(run("paplay", {wav_}).exitCode, 0);
    pause(500ms);
    toggle();
    EXPECT_TRUE(waitUntil([&] { return typed().find(spoken()) != std::string::npos; }, 30s)) << typed() << "\n" << logText();
}

// Without a tray, quitting must not say that Murmly is still running.
TEST_F(SwayFixture, QuittingWithoutATrayDoesNotSayMurmlyIsStillRunning) {
    monitor_.start("dbus-monitor", {"--session", "interface='org.freedesktop.Notifications'"});
    ASSERT_TRUE(monitor_.waitForStarted());
    pause(500ms);
    startMurmly();
    pause(1s);
    quitMurmly();
    pause(1s);
    monitor_.terminate();
    monitor_.waitForFinished(5000);
    const std::string seen = monitor_.readAllStandardOutput().toStdString();
    EXPECT_EQ(seen.find("still running"), std::string::npos) << seen;
}

}  // namespace
}  // namespace murmly

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
