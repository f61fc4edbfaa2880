// Where a dictation lands when Murmly's own windows are in play, and what its messages do to the
// keyboard focus. The application itself runs on the test desktop under a window manager (openbox)
// with the fixture Parakeet model; the user types in the test text window, and the sentence is
// played into the sound server. A dictation stopped with Murmly's own button, answered in its
// question after the microphone stopped, or started by a `murmly --toggle` that started Murmly,
// must land in the user's window, never in Murmly's; a failure alert must not take the keyboard
// from the window the user types into.
#include <gtest/gtest.h>

#include "tests/Murmly/Engines/ParakeetDictationAudio.hpp"
#include "tests/Murmly/Pipeline/DesktopTestSupport.hpp"
#include "tests/support/FakeDBusService.hpp"
#include "tests/support/MurmlyHome.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/TestWindowManager.hpp"

#include "Murmly/App/DesktopNotifier.hpp"
#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <vector>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::clickAt;
using desktoptest::focusIn;
using desktoptest::Keyboard;
using desktoptest::TextWindow;
using desktoptest::waitUntil;
using desktoptest::windowsTitled;

constexpr const char* textWindowTitle = "Murmly test text window";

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

// The fixture's sentence as the window holds it once pasted. Sound reaches a recording at an
// arbitrary sample offset, and a few rare offsets make the fixture recogniser hear a syllable
// twice: where the words land is what counts here, not their exact letters.
bool holdsTheSentence(TextWindow& window) {
    const QString text = window.text();
    return text.startsWith("hello") && text.endsWith("device");
}

void pause(std::chrono::milliseconds duration) {
    waitUntil([] { return false; }, duration);
}

// The window's top-left corner on the screen.
QPoint originOf(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    XCloseDisplay(display);
    return {x, y};
}

// The windows titled "Murmly" that are not among `before`, oldest first as far as the server says.
std::vector<unsigned long> newMurmlyWindows(const std::vector<unsigned long>& before) {
    std::vector<unsigned long> found;
    for (unsigned long window : windowsTitled("Murmly")) {
        if (std::find(before.begin(), before.end(), window) == before.end()) found.push_back(window);
    }
    return found;
}

class MurmlysOwnWindows : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef MURMLY_APP_BINARY
        GTEST_SKIP() << "the application is not built";
#endif
        if (!desktoptest::onTheTestDesktop()) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
        ASSERT_TRUE(manager_.started()) << "openbox did not start (tools/install-deps.sh installs it)";
        ASSERT_TRUE(home_.isValid());
        environment_ = desktoptest::environmentInHome(home_.path());
        // Nothing is fetched: a model download finds no hub.
        environment_.insert("MODEL_REGISTRY_URL", "http://127.0.0.1:9");
        root_ = home_.path().toStdString();
        fs::create_directories(root_ / "XDG_CONFIG_HOME/Murmly");
        writeSettings(R"("isOnboardingComplete": true, "selectedSTTEngine": "parakeet")");
        wav_ = (root_ / "dictation.wav").string();
        test::writeWav(wav_, test::parakeetDictationAudio(2, 2));
        log_ = home_.path() + "/murmly.log";
    }

    void TearDown() override {
        if (murmly_.state() != QProcess::NotRunning) {
            murmly_.terminate();
            if (!murmly_.waitForFinished(10000)) murmly_.kill();
            murmly_.waitForFinished(5000);
        }
    }

    void writeSettings(const std::string& entries) {
        std::ofstream(root_ / "XDG_CONFIG_HOME/Murmly/settings.json") << "{" << entries << "}";
    }

    void installModel() { desktoptest::installParakeetModel(QString::fromStdString(root_.string())); }

    void startMurmly(const QStringList& arguments = {}) {
        murmly_.setProcessEnvironment(environment_);
        murmly_.setStandardErrorFile(log_, QIODevice::Append);
        murmly_.setStandardOutputFile(QProcess::nullDevice());
        murmly_.start(appBinary(), arguments);
        ASSERT_TRUE(murmly_.waitForStarted());
        if (arguments.contains("--toggle")) return;  // that start opens no window
        ASSERT_TRUE(waitUntil([] { return !windowsTitled("Murmly").empty(); }, 30s)) << "the Murmly window did not appear";
        menuWindow_ = windowsTitled("Murmly").front();
    }

    // The text window, focused, and found on the screen (0 when not); Murmly loads its model
    // meanwhile.
    unsigned long openTextWindow(TextWindow& window) {
        EXPECT_TRUE(window.waitReady()) << "the text window did not get the focus";
        EXPECT_TRUE(waitUntil([] { return !windowsTitled(textWindowTitle).empty(); }, 10s));
        const auto found = windowsTitled(textWindowTitle);
        const unsigned long id = found.empty() ? 0 : found.front();
        EXPECT_TRUE(waitUntil([&] { return focusIn(id); }, 10s)) << "the text window does not have the focus";
        pause(1500ms);
        return id;
    }

    // Murmly's "Start Recording" / "Stop Recording" button, clicked as the user does: the window
    // manager gives Murmly's window the focus with the click.
    void clickRecordButton() {
        const QPoint origin = originOf(menuWindow_);
        // Under the header, across the window's width (see the menu window's layout).
        clickAt(origin.x() + 160, origin.y() + recordButtonY);
    }

    void playSentence(QProcess& player, const std::optional<std::string>& server = std::nullopt) {
        if (server) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("PULSE_SERVER", QString::fromStdString(*server));
            player.setProcessEnvironment(environment);
        }
        player.start("paplay", {QString::fromStdString(wav_)});
        ASSERT_TRUE(player.waitForStarted());
    }

    QString told() const {
        QFile log(log_);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    static constexpr int recordButtonY = 76;
    testing::TestWindowManager manager_;
    QTemporaryDir home_;
    fs::path root_;
    std::string wav_;
    QString log_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QProcess murmly_;
    unsigned long menuWindow_ = 0;
};

// The user works in the text window, turns to Murmly's window, clicks "Start Recording", speaks
// and clicks "Stop Recording": the words are for the text window, which had the focus before.
TEST_F(MurmlysOwnWindows, ADictationStoppedWithMurmlysButtonLandsInTheWindowTheUserWasIn) {
    installModel();
    ASSERT_NO_FATAL_FAILURE(startMurmly());
    TextWindow window({"--clipboard", "PREVIOUS"});
    const unsigned long text = openTextWindow(window);
    ASSERT_NE(text, 0u);
    clickRecordButton();
    ASSERT_TRUE(waitUntil([&] { return focusIn(menuWindow_); }, 5s)) << "the click did not reach Murmly's window";
    ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no capture stream";
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playSentence(player));
    ASSERT_TRUE(player.waitForFinished(30000));
    pause(500ms);
    clickRecordButton();
    EXPECT_TRUE(waitUntil([&] { return holdsTheSentence(window); }, 20s))
        << "the text window holds '" << window.text().toStdString() << "'";
    EXPECT_FALSE(told().contains("shown to the user")) << told().toStdString();
}

// Murmly started by `murmly --toggle` (a shortcut bound in the desktop's settings) records without
// taking the focus from the user's window (no window of its own opens); the second press stops it.
// The words are for the window the user pressed it in.
TEST_F(MurmlysOwnWindows, ADictationOfTheToggleThatStartedMurmlyLandsInTheUsersWindow) {
    installModel();
    TextWindow window({"--clipboard", "PREVIOUS"});
    const unsigned long text = openTextWindow(window);
    ASSERT_NE(text, 0u);
    ASSERT_NO_FATAL_FAILURE(startMurmly({"--toggle"}));
    // The model loads, then the recording starts.
    ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 30s)) << "the toggle did not record";
    EXPECT_TRUE(focusIn(text)) << "the start took the focus from the user's window";
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playSentence(player));
    ASSERT_TRUE(player.waitForFinished(30000));
    pause(500ms);
    QProcess second;
    second.setProcessEnvironment(environment_);
    second.start(appBinary(), {"--toggle"});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return holdsTheSentence(window); }, 20s))
        << "the text window holds '" << window.text().toStdString() << "'";
}

// The sound server dies 2.5 s into a dictation made in the text window. Murmly asks, once, in one
// dialog above its own window, whether to transcribe what it heard, without taking the keyboard;
// the user answers "Transcribe" (Return in the dialog), and the words land in the text window. Also
// when the user pressed the shortcut again while the question was open (the new recording failed
// at once, the sound server still being gone): the words kept are not dropped.
TEST_F(MurmlysOwnWindows, WhatWasRecordedBeforeTheSoundServerDiedLandsInTheUsersWindow) {
    for (const bool toggledWhileAsked : {false, true}) {
        SCOPED_TRACE(toggledWhileAsked ? "Alt+D pressed while the question is open" : "answered at once");
        testing::PrivateSoundServer sound;
        ASSERT_TRUE(sound.ready());
        environment_.insert("PULSE_SERVER", QString::fromStdString(sound.address()));
        if (murmly_.state() == QProcess::NotRunning) {
            installModel();
            ASSERT_NO_FATAL_FAILURE(startMurmly());
        }
        TextWindow window({"--clipboard", "PREVIOUS"});
        const unsigned long text = openTextWindow(window);
        ASSERT_NE(text, 0u);
        const std::vector<unsigned long> before = windowsTitled("Murmly");
        Keyboard keyboard;
        keyboard.tap(XK_Alt_L, XK_d);
        pause(700ms);  // the capture stream starts
        QProcess player;
        ASSERT_NO_FATAL_FAILURE(playSentence(player, sound.address()));
        pause(2500ms);
        sound.kill();
        ASSERT_TRUE(waitUntil([&] { return !newMurmlyWindows(before).empty(); }, 10s)) << "nothing was said";
        pause(1500ms);  // anything else that would open
        const std::vector<unsigned long> opened = newMurmlyWindows(before);
        ASSERT_EQ(opened.size(), 1u) << "the user is told in " << opened.size() << " dialogs";
        const unsigned long question = opened.front();
        EXPECT_GT(manager_.stackingPosition(question), manager_.stackingPosition(menuWindow_))
            << "the question is beneath Murmly's window";
        EXPECT_TRUE(focusIn(text)) << "the question took the keyboard from the text window";
        if (const char* dir = std::getenv("MURMLY_SCREENSHOT_DIR"); dir && !toggledWhileAsked) {
            QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(dir).filePath("microphone-stopped-question.png"));
        }
        if (toggledWhileAsked) {
            keyboard.tap(XK_Alt_L, XK_d);
            pause(1500ms);
        }
        // As the user clicks it.
        ASSERT_TRUE(input::WindowActivation::activate(question, 5s));
        keyboard.key(XK_Return, true);
        keyboard.key(XK_Return, false);
        EXPECT_TRUE(waitUntil([&] { return !window.text().isEmpty(); }, 20s))
            << "nothing reached the text window";
        pause(500ms);
        const std::string landed = window.text().toStdString();
        EXPECT_EQ(landed.rfind("hello", 0), 0u) << "'" << landed << "' is not what was said before the microphone stopped";
        // Whatever else the failed new recording opened is closed for the next round.
        for (unsigned long other : newMurmlyWindows(before)) {
            if (input::WindowActivation::activate(other, 3s)) {
                keyboard.key(XK_Escape, true);
                keyboard.key(XK_Escape, false);
            }
        }
        waitUntil([&] { return newMurmlyWindows(before).empty(); }, 5s);
    }
}

// Push-to-Talk kept on Ctrl+V by an earlier version: Murmly leaves those keys alone, so a dictation
// made with Alt+D is pasted into the user's window (grabbed, Ctrl+V would have caught Murmly's own
// paste). The settings keep the user's text.
TEST_F(MurmlysOwnWindows, APasteKeyKeptAsAShortcutDoesNotCatchTheDictationsPaste) {
    writeSettings(R"("isOnboardingComplete": true, "selectedSTTEngine": "parakeet", "shortcut.pushToTalk": "Ctrl+V")");
    installModel();
    ASSERT_NO_FATAL_FAILURE(startMurmly());
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_NE(openTextWindow(window), 0u);
    Keyboard keyboard;
    keyboard.tap(XK_Alt_L, XK_d);
    pause(700ms);  // the capture stream starts
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playSentence(player));
    ASSERT_TRUE(player.waitForFinished(30000));
    pause(500ms);
    keyboard.tap(XK_Alt_L, XK_d);
    EXPECT_TRUE(waitUntil([&] { return holdsTheSentence(window); }, 20s))
        << "the text window holds '" << window.text().toStdString() << "'";
    EXPECT_EQ(foundation::UserDefaults(root_ / "XDG_CONFIG_HOME/Murmly/settings.json").string("shortcut.pushToTalk"),
              "Ctrl+V");
}

// A dictation that runs into the recording limit (shortened here to 4 s) ends there as if the
// user had stopped it: what was said until then lands in the text window and in the history,
// the microphone closes, and the user is told the recording stopped at the limit.
TEST_F(MurmlysOwnWindows, ADictationThatReachesTheLimitIsPastedStoredAndTold) {
    installModel();
    environment_.insert("MURMLY_RECORDING_LIMIT_SECONDS", "4");
    testing::FakeDBusService notifications(DesktopNotifier::serviceName, DesktopNotifier::objectPath);
    notifications.answer = [](const QDBusMessage&) { return QVariantList{1u}; };
    ASSERT_NO_FATAL_FAILURE(startMurmly());
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_NE(openTextWindow(window), 0u);
    Keyboard().tap(XK_Alt_L, XK_d);
    ASSERT_TRUE(waitUntil([] { return desktoptest::recordingStreams() > 0; }, 10s)) << "no recording";
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playSentence(player));  // 5 s, and nobody stops the dictation

    EXPECT_TRUE(waitUntil([&] { return window.text().startsWith("hel"); }, 30s))
        << "the text window holds '" << window.text().toStdString() << "'";
    EXPECT_TRUE(waitUntil([] { return desktoptest::recordingStreams() == 0; }, 10s)) << "still recording";
    const auto toldAtLimit = [&] {
        return std::any_of(notifications.calls.begin(), notifications.calls.end(), [](const QDBusMessage& call) {
            return call.arguments().value(3).toString() == "Recording stopped at 4 seconds";
        });
    };
    EXPECT_TRUE(waitUntil(toldAtLimit, 10s)) << "no notification of the limit";
    player.waitForFinished(30000);
    TearDown();  // Murmly ends, its history written
    std::vector<std::string> stored;
    {
        persistence::ModelContainer history(root_ / "XDG_DATA_HOME/Murmly/history.sqlite", TranscriptionRecord::schema());
        for (const auto& record : TranscriptionRecord::fetch(history.mainContext())) stored.push_back(record->text());
    }
    EXPECT_EQ(stored, std::vector<std::string>{window.text().toStdString()});
}

// A failure told while the user types in the text window opens the menu window's alert without
// taking the keyboard: what the user types next still goes into the text window.
TEST_F(MurmlysOwnWindows, AFailureAlertLeavesTheKeyboardWithTheUsersWindow) {
    const struct {
        const char* name;
        bool model;
        const char* settings;
    } cases[] = {
        {"a dictation without a speech model", false, R"("isOnboardingComplete": true, "selectedSTTEngine": "parakeet")"},
        {"a dictation whose enhancement failed", true,
         R"("isOnboardingComplete": true, "selectedSTTEngine": "parakeet", "llmEnabled": true, "llmProvider": "claude")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        writeSettings(c.settings);
        std::error_code ignored;
        fs::remove_all(root_ / "XDG_DATA_HOME/Sonaric", ignored);
        if (c.model) installModel();
        ASSERT_NO_FATAL_FAILURE(startMurmly());
        TextWindow window;
        const unsigned long text = openTextWindow(window);
        ASSERT_NE(text, 0u);
        const std::vector<unsigned long> before = windowsTitled("Murmly");
        Keyboard keyboard;
        keyboard.tap(XK_Alt_L, XK_d);
        if (c.model) {
            pause(700ms);
            QProcess player;
            ASSERT_NO_FATAL_FAILURE(playSentence(player));
            ASSERT_TRUE(player.waitForFinished(30000));
            pause(500ms);
            keyboard.tap(XK_Alt_L, XK_d);
            ASSERT_TRUE(waitUntil([&] { return holdsTheSentence(window); }, 20s))
                << "the text window holds '" << window.text().toStdString() << "'";
        }
        ASSERT_TRUE(waitUntil([&] { return !newMurmlyWindows(before).empty(); }, 10s)) << "no alert";
        pause(1000ms);  // the window manager settles the focus
        EXPECT_TRUE(focusIn(text)) << "the alert took the keyboard";
        const QString typed = window.text() + "x";
        keyboard.key(XK_x, true);
        keyboard.key(XK_x, false);
        EXPECT_TRUE(waitUntil([&] { return window.text() == typed; }, 3s))
            << "the key went elsewhere: the text window holds '" << window.text().toStdString() << "'";
        EXPECT_FALSE(newMurmlyWindows(before).empty()) << "the alert was closed by the user's typing";
    }
}

}  // namespace
}  // namespace murmly
