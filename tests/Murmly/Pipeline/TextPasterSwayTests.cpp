// The paste itself on the Sway test desktop (tools/with-desktop.sh --desktop=sway): an X11
// terminal (xterm) and a native one (foot), each writing what it receives to a file, and the
// user's focus moved between them by Sway's IPC at the moment the paste keys are due. On Sway a
// native window reads only the Wayland clipboard, and XWayland hands Murmly's X11 clipboard to it
// only while an X11 window has the focus. Skipped outside the Sway desktop.
#include "DesktopTestSupport.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/InputError.hpp"
#include "Platform/Input/X11Selection.hpp"
#include "tests/support/DataControlOwner.hpp"
#include "tests/support/TypingTerminal.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace murmly {
namespace {

using namespace std::chrono_literals;
using desktoptest::pasteWhileServing;
using desktoptest::waitUntil;

// A program run to its end while the event loop serves the clipboard; its output.
QByteArray runToEnd(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.closeWriteChannel();
    if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 20s)) {
        process.kill();
        process.waitForFinished(2000);
        return "<" + program.toUtf8() + " hung>";
    }
    return process.readAllStandardOutput();
}

// What a native window pastes.
std::string waylandClipboardText() { return runToEnd("wl-paste", {"--no-newline"}).toStdString(); }

// Every type of the Wayland clipboard as native programs list and read it, with its bytes.
std::map<std::string, std::string> waylandTypes() {
    std::map<std::string, std::string> types;
    for (const QByteArray& type : runToEnd("wl-paste", {"--list-types"}).split('\n')) {
        if (type.isEmpty()) continue;
        const QByteArray bytes = runToEnd("wl-paste", {"--no-newline", "--type", QString::fromUtf8(type)});
        types[type.toStdString()] = bytes.toStdString();
    }
    return types;
}

// Every content type of the X11 clipboard as X11 programs read it (while an X11 window has the
// focus), with its bytes.
std::map<std::string, std::string> x11Types() {
    std::optional<input::X11Selection> read;
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        read = input::X11Selection::read(input::X11Selection::Which::clipboard, 10s, 10s,
                                         std::size_t{1} << 24);
        done = true;
    });
    waitUntil([&] { return done.load(); }, 20s);
    reader.join();
    std::map<std::string, std::string> types(read->contents.begin(), read->contents.end());
    for (const auto& [alias, of] : read->aliases) types[alias] = types[of];
    return types;
}

std::string listed(const std::map<std::string, std::string>& types) {
    std::string names;
    for (const auto& [type, bytes] : types) names += type + " (" + std::to_string(bytes.size()) + " B) ";
    return names;
}

// The name Sway knows the test terminal of `program` by.
QString swayName(const QString& program) { return program == "konsole" ? "org.kde.konsole" : "murmly-test-" + program; }

// Whether Sway's keyboard focus is on the test terminal of `program`.
bool swayFocuses(const QString& program) {
    const QString name = swayName(program);
    std::function<bool(const QJsonObject&)> search = [&](const QJsonObject& node) {
        if (node.value("focused").toBool() &&
            (node.value("app_id").toString() == name || node.value("window_properties").toObject().value("class").toString() == name)) {
            return true;
        }
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const auto& child : node.value(children).toArray()) {
                if (search(child.toObject())) return true;
            }
        }
        return false;
    };
    return search(QJsonDocument::fromJson(runToEnd("swaymsg", {"-t", "get_tree", "--raw"})).object());
}

// A command of Sway's, its answer dropped; from any thread.
void swaymsg(const QString& command) {
    QProcess process;
    process.start("swaymsg", {command});
    process.waitForFinished(20000);
}

// The focus to a test terminal, as the user's click gives it (one of the two criteria matches).
void focusTerminal(const QString& program) {
    swaymsg("[app_id=" + swayName(program) + "] focus");
    swaymsg("[class=" + swayName(program) + "] focus");
}

// Whether XWayland names an X11 window with the focus.
bool x11WindowFocused() {
    try {
        return input::FocusedWindow::query().has_value();
    } catch (const input::InputError&) {
        return false;
    }
}

// The user's clipboard, owned by a native program that is slow to hand it over: at the first
// request for it, before answering, it runs `atFirstRequest` (the user turns to another window
// while Murmly keeps a copy of the clipboard to put back).
class SlowClipboardOwner {
public:
    SlowClipboardOwner(std::string text, std::function<void()> atFirstRequest)
        : owner_({"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"},
                 [text = std::move(text), atFirstRequest = std::move(atFirstRequest), asked = false](const std::string&, int fd) mutable {
                     if (!asked) {
                         asked = true;
                         atFirstRequest();
                     }
                     [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
                     return true;
                 }) {}

private:
    test::DataControlOwner owner_;
};

class TextPasterSwayTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef MURMLY_WAYLAND_KEYS
        GTEST_SKIP() << "the key presser is not built";
#else
        if (qEnvironmentVariableIsEmpty("SWAYSOCK")) GTEST_SKIP() << "needs the Sway test desktop (tools/with-desktop.sh --desktop=sway)";
        for (const QString program : {"foot", "xterm"}) ASSERT_NO_FATAL_FAILURE(startTerminal(program));
        runToEnd("wl-copy", {"USERCLIP"});
#endif
    }
    void TearDown() override {
        TextPaster::useBeforeKeys(nullptr);
        for (auto& [program, terminal] : terminals_) {
            terminal->kill();
            terminal->waitForFinished(5000);
        }
        runToEnd("wl-copy", {"--clear"});
    }

    // A terminal whose shell writes what it receives to a file at once; it takes the focus.
    void startTerminal(const QString& program) {
        auto terminal = murmly::testing::startTypingTerminal(program, folder_.filePath(program));
        ASSERT_TRUE(terminal->waitForStarted());
        terminals_[program] = std::move(terminal);
        ASSERT_TRUE(waitUntil([&] { return swayFocuses(program); }, 20s)) << program.toStdString() << " did not appear";
    }
    std::string typed(const QString& program) const {
        QFile file(folder_.filePath(program));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }
    // The user's Ctrl+Shift+V in a native terminal.
    static void pasteInNativeTerminal() {
#ifdef MURMLY_WAYLAND_KEYS
        ASSERT_EQ(QProcess::execute(MURMLY_WAYLAND_KEYS, {"Control_L+Shift_L+v"}), 0);
#endif
    }

    QTemporaryDir folder_;
    std::map<QString, std::unique_ptr<QProcess>> terminals_;
};

// The paste was decided for xterm, and the user turned to foot before the keys: as Murmly kept a
// copy of the user's clipboard (its owner slow to hand it over), or just before the keys. No key
// goes, and the dictation waits where foot reads, so that foot's own paste gives it, not the
// user's older copy (Sway hands an X11 clipboard set while foot has the focus to nobody).
TEST_F(TextPasterSwayTest, AFocusMovedToANativeWindowBeforeTheKeysFindsTheTextOnItsClipboard) {
    const auto moveToFoot = [] {
        focusTerminal("foot");
        waitUntil([] { return !x11WindowFocused(); }, 10s);
    };
    for (const bool whileKeepingTheClipboard : {true, false}) {
        SCOPED_TRACE(whileKeepingTheClipboard ? "while Murmly keeps the user's clipboard" : "just before the keys");
        std::optional<SlowClipboardOwner> owner;
        if (whileKeepingTheClipboard) owner.emplace("USERCLIP", moveToFoot);
        focusTerminal("xterm");
        ASSERT_TRUE(waitUntil([] { return swayFocuses("xterm") && x11WindowFocused(); }, 10s));
        std::atomic<bool> moved{whileKeepingTheClipboard};
        TextPaster::useBeforeKeys([&] {
            if (!moved.exchange(true)) moveToFoot();
        });
        const std::exception_ptr failure = pasteWhileServing("dictated words", true);
        TextPaster::useBeforeKeys(nullptr);
        ASSERT_TRUE(failure) << "keys were sent to a window the paste was not decided for";
        try {
            std::rethrow_exception(failure);
        } catch (const MurmlyError& error) {
            EXPECT_NE(error.description().find(TextPaster::focusMovedMessage), std::string::npos) << error.description();
        }
        EXPECT_EQ(waylandClipboardText(), "dictated words");
        const std::string before = typed("foot");
        pasteInNativeTerminal();
        EXPECT_TRUE(waitUntil([&] { return typed("foot") == before + "dictated words"; }, 5s)) << typed("foot");
        EXPECT_EQ(typed("xterm"), "");
    }
}

// The user turns to foot as the keys go, too late for the last look at the focus: the keys reach
// xterm (which pastes) or nobody; never a stray key in foot, and wherever the text did not arrive
// it waits where foot reads.
TEST_F(TextPasterSwayTest, AFocusMovedAsTheKeysGoLeavesNoStrayKeyAndTheTextWhereTheUserIs) {
    focusTerminal("xterm");
    ASSERT_TRUE(waitUntil([] { return swayFocuses("xterm") && x11WindowFocused(); }, 10s));
    std::atomic<bool> moved{false};
    TextPaster::useBeforeKeys([&] {
        // Not waited for: Sway moves the focus while the paste goes on.
        if (!moved.exchange(true)) QProcess::startDetached("swaymsg", {"-q", "[app_id=murmly-test-foot] focus"});
    });
    const std::exception_ptr failure = pasteWhileServing("dictated words", true);
    TextPaster::useBeforeKeys(nullptr);
    ASSERT_TRUE(waitUntil([] { return swayFocuses("foot"); }, 10s));
    EXPECT_EQ(typed("foot"), "") << "a key reached foot";
    if (typed("xterm") == "dictated words") return;  // pasted before the focus moved
    EXPECT_EQ(typed("xterm"), "");
    EXPECT_EQ(waylandClipboardText(), "dictated words") << (failure ? "failed" : "no failure");
    pasteInNativeTerminal();
    EXPECT_TRUE(waitUntil([&] { return typed("foot") == "dictated words"; }, 5s)) << typed("foot");
}

// The user's UTF-8 copy made in a native window, a dictation pasted into xterm, and the user turns
// to a native Qt window before the clipboard they had comes back: it comes back there as it was,
// in each of the text types native programs read.
TEST_F(TextPasterSwayTest, TheClipboardPutBackWhileANativeQtWindowHasTheFocusPastesThere) {
    ASSERT_NO_FATAL_FAILURE(startTerminal("konsole"));
    const std::string copy = "gr\u00fc\u00dfe \u201cquotes\u201d \u65e5\u672c\u8a9e \u2713";
    runToEnd("wl-copy", {QString::fromStdString(copy)});
    focusTerminal("xterm");
    ASSERT_TRUE(waitUntil([] { return swayFocuses("xterm") && x11WindowFocused(); }, 10s));
    std::atomic<bool> turned{false};
    std::jthread turning([&](std::stop_token stop) {
        // Once xterm read it, before the restore (half a second later).
        while (!stop.stop_requested() && typed("xterm") != "dictated words") std::this_thread::sleep_for(5ms);
        if (stop.stop_requested()) return;
        focusTerminal("konsole");
        turned = true;
    });
    TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnread;
    ASSERT_FALSE(pasteWhileServing("dictated words", true, {}, &outcome));
    ASSERT_TRUE(turned.load());
    EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
    ASSERT_TRUE(waitUntil([] { return swayFocuses("konsole"); }, 10s));
    for (const char* type : {"text/plain;charset=utf-8", "text/plain"}) {
        EXPECT_EQ(runToEnd("wl-paste", {"--no-newline", "--type", type}).toStdString(), copy) << type;
    }
    pasteInNativeTerminal();
    EXPECT_TRUE(waitUntil([&] { return typed("konsole") == copy; }, 5s)) << typed("konsole");
}

// The user's copy made in a native window, a dictation pasted into xterm: the copy comes back on
// both sides with the types it had, each with its bytes. Native programs get its own names
// (wl-copy offers TEXT, STRING and UTF8_STRING beside text/plain), X11 programs the names Sway's
// bridge gave them before.
TEST_F(TextPasterSwayTest, ANativeCopyComesBackWithItsTypesOnBothSidesAfterAPasteIntoXterm) {
    runToEnd("wl-copy", {"gr\u00fc\u00dfe \u2713\nsecond line"});
    focusTerminal("xterm");
    ASSERT_TRUE(waitUntil([] { return swayFocuses("xterm") && x11WindowFocused(); }, 10s));
    const std::map<std::string, std::string> wayland = waylandTypes();
    const std::map<std::string, std::string> x11 = x11Types();
    ASSERT_TRUE(wayland.contains("UTF8_STRING") && wayland.contains("text/plain")) << listed(wayland);
    TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnread;
    ASSERT_FALSE(pasteWhileServing("dictated words", true, {}, &outcome));
    EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
    EXPECT_TRUE(waitUntil([&] { return typed("xterm") == "dictated words"; }, 5s)) << typed("xterm");
    EXPECT_TRUE(waitUntil([&] { return waylandTypes() == wayland; }, 10s))
        << listed(waylandTypes()) << "\nwas " << listed(wayland);
    EXPECT_TRUE(waitUntil([&] { return x11Types() == x11; }, 10s))
        << listed(x11Types()) << "\nwas " << listed(x11);
}

}  // namespace
}  // namespace murmly
