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

#include "Murmly/Pipeline/TranscriptionRecord.hpp"
#include "Platform/Persistence/ModelContainer.hpp"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktoptest::Keyboard;
using desktoptest::TextWindow;
using desktoptest::waitUntil;

// Whether the top-level window titled "Murmly" is mapped: the application is up, with its
// shortcuts registered.
bool murmlyWindowShown() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool shown = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !shown; ++i) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name) {
                XWindowAttributes attributes{};
                shown = std::string(name) == "Murmly" && XGetWindowAttributes(display, children[i], &attributes) &&
                        attributes.map_state == IsViewable;
                XFree(name);
            }
        }
    }
    if (children) XFree(children);
    XCloseDisplay(display);
    return shown;
}

enum class QuitAt { recording, afterRelease };

struct Scenario {
    const char* name;
    QuitAt at;
    std::chrono::milliseconds delay;  // after the release of the shortcut (or into the sentence)
};

class QuitTest : public ::testing::TestWithParam<Scenario> {
protected:
    void SetUp() override {
#ifndef MURMLY_APP_BINARY
        GTEST_SKIP() << "the application is not built";
#endif
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !std::getenv("DISPLAY")) {
            GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
        }
        ASSERT_TRUE(home_.isValid());
        for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString path = home_.path() + "/" + folder;
            QDir().mkpath(path);
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment_.insert(folder, path);
        }
        environment_.insert("HOME", home_.path());
        environment_.insert("QT_QPA_PLATFORM", "xcb");
        const fs::path root = home_.path().toStdString();
        fs::create_directories(root / "XDG_CONFIG_HOME/Murmly");
        std::ofstream(root / "XDG_CONFIG_HOME/Murmly/settings.json")
            << R"({"isOnboardingComplete": true, "selectedSTTEngine": "parakeet"})";
        // The fixture model as the installed Parakeet model.
        const fs::path models = root / "XDG_DATA_HOME/Sonaric/Models/parakeet-tdt-0.6b-v3-coreml";
        fs::create_directories(models);
        fs::copy(fs::path(MURMLY_TEST_FIXTURES_DIR) / "parakeet" / "parakeet-tdt-0.6b-v3-coreml", models,
                 fs::copy_options::recursive);
        store_ = root / "XDG_DATA_HOME/Murmly/history.sqlite";
        wav_ = (root / "dictation.wav").string();
        test::writeWav(wav_, test::parakeetDictationAudio(2, 2));
    }

    void TearDown() override {
        if (murmly_.state() != QProcess::NotRunning) {
            murmly_.kill();
            murmly_.waitForFinished(5000);
        }
        // Takes the clipboard, so that a keeper left from the last run ends.
        if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText("end of the quit tests");
    }

    void startMurmly() {
        murmly_.setProcessEnvironment(environment_);
        murmly_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        murmly_.setStandardOutputFile(QProcess::nullDevice());
#ifdef MURMLY_APP_BINARY
        murmly_.start(MURMLY_APP_BINARY, {});
#endif
        ASSERT_TRUE(murmly_.waitForStarted());
        ASSERT_TRUE(waitUntil(murmlyWindowShown, 30s)) << "the Murmly window did not appear";
    }

    void terminateMurmly() {
        ASSERT_EQ(::kill(static_cast<pid_t>(murmly_.processId()), SIGTERM), 0);
    }

    fs::path store_;
    std::string wav_;
    QTemporaryDir home_;
    QProcessEnvironment environment_ = QProcessEnvironment::systemEnvironment();
    QProcess murmly_;
};

TEST_P(QuitTest, NeitherTheDictationNorTheClipboardIsLost) {
    const Scenario scenario = GetParam();
    startMurmly();
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    ASSERT_TRUE(waitUntil([] { return QGuiApplication::clipboard()->text() == "PREVIOUS"; }));

    Keyboard keyboard;
    keyboard.key(XK_Alt_L, true);
    keyboard.key(XK_space, true);
    waitUntil([] { return false; }, 700ms);  // the capture stream starts
    QProcess player;
    player.start("paplay", {QString::fromStdString(wav_)});
    ASSERT_TRUE(player.waitForStarted());
    if (scenario.at == QuitAt::recording) {
        waitUntil([] { return false; }, scenario.delay);
        terminateMurmly();
    }
    ASSERT_TRUE(player.waitForFinished(30000));
    waitUntil([] { return false; }, 500ms);  // the end of the sentence reaches the capture
    keyboard.key(XK_space, false);
    keyboard.key(XK_Alt_L, false);
    if (scenario.at == QuitAt::afterRelease) {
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
