#include "DesktopTestSupport.hpp"

#include "Murmly/Core/CancellationError.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Pipeline/TextPaster.hpp"
#include "Platform/Input/KeyboardSynthesizer.hpp"
#include "Platform/Input/X11Selection.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/X11ClipboardOwner.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using desktoptest::TextWindow;
using desktoptest::pasteWhileServing;
using desktoptest::waitUntil;
using murmly::MurmlyError;
using murmly::TextPaster;

QString clipboardText() {
    return QGuiApplication::clipboard()->text(QClipboard::Clipboard);
}

// Every type of the clipboard as another program reads it, with its bytes (this thread serves it
// meanwhile).
std::map<std::string, std::string> clipboardTypes() {
    std::optional<input::X11Selection> read;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read = input::X11Selection::read(input::X11Selection::Which::clipboard, std::chrono::seconds(20), std::chrono::seconds(20),
                                         std::size_t{1} << 30);
        done = true;
    });
    waitUntil([&] { return done.load(); });
    reader.join();
    std::map<std::string, std::string> types(read->contents.begin(), read->contents.end());
    for (const auto& [alias, of] : read->aliases) types[alias] = types[of];
    return types;
}

// Holds a key as the user's finger would, through XTEST.
class HeldKey {
public:
    explicit HeldKey(KeySym symbol) : display_(XOpenDisplay(nullptr)), keycode_(XKeysymToKeycode(display_, symbol)) {
        XTestFakeKeyEvent(display_, keycode_, True, CurrentTime);
        XSync(display_, False);
    }
    ~HeldKey() {
        XTestFakeKeyEvent(display_, keycode_, False, CurrentTime);
        XSync(display_, False);
        XCloseDisplay(display_);
    }

private:
    Display* display_;
    KeyCode keycode_;
};

TEST(TextPasterIntegrationTest, PastesIntoTheFocusedWindowAndPutsTheOldClipboardBack) {
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    const QByteArray image("\x89PNG\r\n\x1a\nfake-image-bytes", 24);
    ASSERT_TRUE(waitUntil([] { return clipboardText() == "PREVIOUS"; }));

    {
        // Still held from the shortcut that ended the dictation, and let go a moment later: the
        // paste waits for it.
        auto alt = std::make_unique<HeldKey>(XK_Alt_L);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            alt.reset();
        });
        const auto failure = pasteWhileServing("Hello from Murmly", true);
        release.join();
        ASSERT_FALSE(failure);
    }
    EXPECT_TRUE(waitUntil([&] { return window.text() == "Hello from Murmly"; })) << window.text().toStdString();

    // Both kinds of data came back, byte for byte, and other programs are served them.
    const QMimeData* restored = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->text(), "PREVIOUS");
    EXPECT_EQ(restored->data("image/png"), image);
    // Only the contents: the owner's X11 protocol targets, which Qt lists as formats too, would
    // be offered as data (a program taking the first type would get atom numbers).
    for (const char* target : {"TARGETS", "TIMESTAMP", "MULTIPLE"}) {
        EXPECT_FALSE(restored->formats().contains(target)) << restored->formats().join(" ").toStdString();
    }
    std::thread([] { input::KeyboardSynthesizer().postPaste(); }).join();
    EXPECT_TRUE(waitUntil([&] { return window.text() == "Hello from MurmlyPREVIOUS"; })) << window.text().toStdString();
}

TEST(TextPasterIntegrationTest, WithoutRestoreTheDictatedTextStays) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    QGuiApplication::clipboard()->setText("before");
    ASSERT_FALSE(pasteWhileServing("dictated", false));
    EXPECT_EQ(clipboardText(), "dictated");
}

TEST(TextPasterIntegrationTest, ANewerCopyIsNotOverwrittenByTheRestore) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    QGuiApplication::clipboard()->setText("before");
    // The user copies something else as soon as the dictated text is on the clipboard.
    auto connection = QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [] {
        if (clipboardText() == "dictated") {
            QMetaObject::invokeMethod(QGuiApplication::clipboard(), [] { QGuiApplication::clipboard()->setText("NEW"); }, Qt::QueuedConnection);
        }
    });
    ASSERT_FALSE(pasteWhileServing("dictated", true));
    QObject::disconnect(connection);
    EXPECT_EQ(clipboardText(), "NEW");
}

TEST(TextPasterIntegrationTest, FailuresAndCancellationLeaveTheDictatedTextForTheUser) {
    QGuiApplication::clipboard()->setText("before");
    std::stop_source stop;
    stop.request_stop();
    const auto cancelled = pasteWhileServing("kept when cancelled", true, stop.get_token());
    EXPECT_THROW(std::rethrow_exception(cancelled), murmly::CancellationError);
    // The paste gave up waiting for this thread; the text arrives when this thread runs next.
    QCoreApplication::processEvents();
    EXPECT_EQ(clipboardText(), "kept when cancelled");

    desktoptest::ScopedEnvironment environment;
    environment.set("DISPLAY", ":4242");  // no X server to post the key events to
    const auto refused = pasteWhileServing("kept when refused", true);
    ASSERT_TRUE(refused);
    try {
        std::rethrow_exception(refused);
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::accessibilityPermissionDenied);
    }
    EXPECT_EQ(clipboardText(), "kept when refused");
}

TEST(TextPasterIntegrationTest, TerminalsGetTheirOwnPasteKeys) {
    // gnome-terminal pastes on Ctrl+Shift+V; xterm on Shift+Insert, from the primary selection,
    // which comes back afterwards as the clipboard does.
    for (const char* terminalClass : {"gnome-terminal-server", "xterm"}) {
        SCOPED_TRACE(terminalClass);
        TextWindow terminal({"--terminal", terminalClass});
        ASSERT_TRUE(terminal.waitReady()) << "the terminal window did not get the focus";
        QGuiApplication::clipboard()->setText("before");
        QGuiApplication::clipboard()->setText("selected", QClipboard::Selection);
        ASSERT_FALSE(pasteWhileServing("ls -la", true));
        EXPECT_TRUE(waitUntil([&] { return terminal.text() == "ls -la"; })) << terminal.text().toStdString();
        EXPECT_EQ(clipboardText(), "before");
        EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Selection), "selected");
    }
}

// Gives the keyboard focus to an X11 window, as a click of the user's would.
void focus(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

// The user turns to another window just as the paste keys are due (a seam moves the focus then):
// a plain window's Ctrl+V must not reach a terminal, nor a terminal's Ctrl+Shift+V a plain window.
// The paste is decided anew for the window that has the focus then, once; a focus that moves
// again gets nothing, and the text waits on the clipboard with a true message: the keys it names
// paste the text in the window that has the focus (xterm pastes with Shift+Insert; a program
// Murmly does not know may be a terminal).
TEST(TextPasterIntegrationTest, AFocusThatMovesJustBeforeTheKeysGetsItsOwnKeysOrNone) {
    enum { plain, terminal, xterm };
    // What the user is told, and the keys that does as told.
    struct Told {
        const char* notice;
        KeySym modifier;
        KeySym key;
    };
    const Told unknownProgram{"Copied \u2014 press Ctrl+V (Ctrl+Shift+V in a terminal)", XK_Control_L, XK_v};
    const Told anXterm{"Copied \u2014 press Shift+Insert", XK_Shift_L, XK_Insert};
    const struct {
        const char* what;
        std::vector<int> path;  // the window focused at the start, then where each move goes
        const Told* told;       // where no key goes
    } cases[] = {
        {"a plain window, then a terminal", {plain, terminal}, nullptr},
        {"a terminal, then a plain window", {terminal, plain}, nullptr},
        {"a plain window, a terminal, and back", {plain, terminal, plain}, &unknownProgram},
        {"a plain window, a terminal, and xterm", {plain, terminal, xterm}, &anXterm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindow windows[] = {TextWindow(), TextWindow({"--terminal", "gnome-terminal-server"}), TextWindow({"--terminal", "xterm"})};
        for (TextWindow& window : windows) ASSERT_TRUE(window.waitReady());
        TextWindow& first = windows[c.path.front()];
        TextWindow& last = windows[c.path.back()];
        focus(first.id());
        ASSERT_TRUE(waitUntil([&] { return desktoptest::focusIn(first.id()); }));
        QGuiApplication::clipboard()->setText("before");
        std::atomic<std::size_t> calls{0};
        TextPaster::useBeforeKeys([&] {
            const std::size_t call = ++calls;
            if (call < c.path.size()) focus(windows[c.path[call]].id());
        });
        const auto failure = pasteWhileServing("dictated", true);
        TextPaster::useBeforeKeys(nullptr);
        if (!c.told) {
            ASSERT_FALSE(failure);
            EXPECT_TRUE(waitUntil([&] { return last.text() == "dictated"; }, std::chrono::seconds(5))) << last.text().toStdString();
            EXPECT_EQ(first.text(), "");
            EXPECT_EQ(clipboardText(), "before");
        } else {
            ASSERT_TRUE(failure) << "keys went to a focus that kept moving";
            std::string detail;
            try {
                std::rethrow_exception(failure);
            } catch (const MurmlyError& error) {
                EXPECT_EQ(error.kind(), MurmlyError::Kind::pasteFailure);
                EXPECT_NE(error.description().find("the keyboard focus moved"), std::string::npos) << error.description();
                detail = error.detail();
            }
            EXPECT_EQ(TextPaster::noticeFor(detail), c.told->notice) << detail;
            waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
            for (TextWindow& window : windows) EXPECT_EQ(window.text(), "");
            EXPECT_EQ(clipboardText(), "dictated");
            // The user does as told.
            desktoptest::Keyboard().tap(c.told->modifier, c.told->key);
            EXPECT_TRUE(waitUntil([&] { return last.text() == "dictated"; }, std::chrono::seconds(5))) << last.text().toStdString();
        }
    }
}

// A program busy longer than the paste waits for its read (readLimit) is told "not pasted yet", and
// reads the text once it goes on: the paste watches for that read a while longer, then says it
// pasted, and the user's clipboard comes back. One that reads nothing in that while is not
// claimed ("not pasted", now with the keys to press), and the dictation stays on the clipboard.
TEST(TextPasterIntegrationTest, AWindowThatReadsAfterNotPastedWasSaidIsPastedAfterAll) {
    for (const bool readsInTheWatch : {true, false}) {
        SCOPED_TRACE(readsInTheWatch ? "reads once it goes on" : "busy past the watch");
        TextWindow window;
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        window.setStopped(true);
        std::atomic<int> later{-1};
        TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
        const auto failure = pasteWhileServing("dictated", true, {}, &outcome, [&](TextPaster::Ended now) {
            later = static_cast<int>(now.outcome);
        });
        ASSERT_FALSE(failure);
        EXPECT_EQ(outcome, TextPaster::Outcome::copiedWindowBusy);
        EXPECT_EQ(clipboardText(), "dictated");
        if (readsInTheWatch) window.setStopped(false);
        ASSERT_TRUE(waitUntil([&] { return later.load() >= 0; })) << "the paste told nothing later";
        if (readsInTheWatch) {
            EXPECT_EQ(later.load(), static_cast<int>(TextPaster::Outcome::pasted));
            EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
            EXPECT_EQ(clipboardText(), "before");
        } else {
            EXPECT_EQ(later.load(), static_cast<int>(TextPaster::Outcome::copiedUnread));
            window.setStopped(false);
            EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
            EXPECT_EQ(clipboardText(), "dictated");
        }
    }
}

// The user does as told after a paste into a busy window: nothing to press while it may still
// read (a press then would paste the text twice once it goes on), the keys once it is known not
// to read. One who presses anyway while told to wait gets the text again, never the clipboard put
// back under their keys (it comes back once the window is done with them). A window that answers
// whether it is busy, having read nothing, is "not pasted" at once, and nothing watches it.
TEST(TextPasterIntegrationTest, TheUserWhoDoesAsToldBesideABusyWindowPastesOnce) {
    const struct {
        const char* what;
        QStringList arguments;
        bool stopped;      // stopped until the test lets it go on; else busy on each Ctrl+V
        bool pressAnyway;  // the user presses Ctrl+V while told to wait
        const char* windowText;
    } cases[] = {
        {"a stopped window, the user does as told", {}, true, false, "dictated"},
        {"a window busy 4 s on each Ctrl+V, the user presses anyway",
         {"--busy", "4000"}, false, true, "dictateddictated"},
        {"a terminal whose Ctrl+V reads nothing, answering", {"--terminal", "someterm"}, false, false, "^V"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindow window(c.arguments);
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        if (c.stopped) window.setStopped(true);
        std::atomic<int> later{-1};
        TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome, [&](TextPaster::Ended now) {
            later = static_cast<int>(now.outcome);
        }));
        using Outcome = TextPaster::Outcome;
        const bool readsNothing = QString(c.windowText) == "^V";
        EXPECT_EQ(outcome, readsNothing ? Outcome::copiedUnread : Outcome::copiedWindowBusy);
        // Told to press the keys: the user does.
        const bool toldToPress = outcome == Outcome::copiedUnread;
        if (toldToPress && !readsNothing) desktoptest::Keyboard().tap(XK_Control_L, XK_v);
        if (c.pressAnyway) desktoptest::Keyboard().tap(XK_Control_L, XK_v);
        if (c.stopped) window.setStopped(false);
        if (readsNothing) {
            EXPECT_TRUE(waitUntil([&] { return window.text() == c.windowText; }))
                << window.text().toStdString();
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return later.load() >= 0; })) << "the paste told nothing later";
        EXPECT_EQ(later.load(), static_cast<int>(TextPaster::Outcome::pasted));
        EXPECT_TRUE(waitUntil([&] { return clipboardText() == "before"; })) << clipboardText().toStdString();
        EXPECT_TRUE(waitUntil([&] { return window.text() == c.windowText; })) << window.text().toStdString();
        EXPECT_FALSE(window.text().contains("before")) << window.text().toStdString();
    }
}

// Two dictations in a row beside a window busy with the first one's keys: the queued keys paste
// what the clipboard holds when the window goes on, so the second dictation goes there after the
// first and no key is sent (another would paste both twice). Both arrive once, in order, and the
// user's clipboard comes back after them, not the first dictation kept as if it were the user's.
// Where the user turned to another window for the second, the first is no longer on the
// clipboard, and is said to be in the history; the user's clipboard comes back all the same.
TEST(TextPasterIntegrationTest, TwoDictationsBesideABusyWindowArriveOnceAndTheUsersClipboardComesBack) {
    const struct {
        const char* what;
        bool sameWindow;
        TextPaster::Outcome first;  // what the first paste is told once the second begins
    } cases[] = {
        {"both into the busy window", true, TextPaster::Outcome::carriedOn},
        {"the second into another window", false, TextPaster::Outcome::unreadReplaced},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindow busy;
        ASSERT_TRUE(busy.waitReady());
        QGuiApplication::clipboard()->setText("before");
        busy.setStopped(true);
        std::atomic<int> firstLater{-1};
        std::atomic<int> secondLater{-1};
        TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
        ASSERT_FALSE(pasteWhileServing("one", true, {}, &outcome, [&](TextPaster::Ended now) {
            firstLater = static_cast<int>(now.outcome);
        }));
        EXPECT_EQ(outcome, TextPaster::Outcome::copiedWindowBusy);
        std::optional<TextWindow> other;
        if (!c.sameWindow) {
            other.emplace();
            ASSERT_TRUE(other->waitReady());
        }
        ASSERT_FALSE(pasteWhileServing("two", true, {}, &outcome, [&](TextPaster::Ended now) {
            secondLater = static_cast<int>(now.outcome);
        }));
        // The first one's "not pasted yet" is settled as the second begins.
        EXPECT_TRUE(waitUntil([&] { return firstLater.load() >= 0; })) << "the first paste was told nothing";
        EXPECT_EQ(firstLater.load(), static_cast<int>(c.first));
        if (c.sameWindow) {
            EXPECT_EQ(outcome, TextPaster::Outcome::copiedWindowBusy);
            busy.setStopped(false);
            ASSERT_TRUE(waitUntil([&] { return secondLater.load() >= 0; })) << "the second told nothing";
            EXPECT_EQ(secondLater.load(), static_cast<int>(TextPaster::Outcome::pasted));
            EXPECT_TRUE(waitUntil([&] { return busy.text() == "one two"; })) << busy.text().toStdString();
        } else {
            EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
            EXPECT_TRUE(waitUntil([&] { return other->text() == "two"; })) << other->text().toStdString();
        }
        EXPECT_TRUE(waitUntil([&] { return clipboardText() == "before"; })) << clipboardText().toStdString();
    }
}

// An X11 window that reads nothing on its paste keys (a terminal Murmly does not know, where
// Ctrl+V goes to the program in it): not claimed, and the text stays on the clipboard.
TEST(TextPasterIntegrationTest, AnX11WindowThatReadsNothingIsNotClaimedAndTheTextStays) {
    TextWindow terminal({"--terminal", "someterm"});
    ASSERT_TRUE(terminal.waitReady());
    QGuiApplication::clipboard()->setText("before");
    TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
    ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
    EXPECT_EQ(outcome, TextPaster::Outcome::copiedUnread);
    EXPECT_TRUE(waitUntil([&] { return terminal.text() == "^V"; })) << terminal.text().toStdString();
    waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
    EXPECT_EQ(clipboardText(), "dictated");
}

// Clipboard managers read every new clipboard, keys or none, several times or again and again:
// their reads never make a window that read nothing "pasted" (nor take the dictation off the
// clipboard), nor one that pasted "not pasted". Each row stands alone: nothing one paste sees
// decides the next.
TEST(TextPasterIntegrationTest, AClipboardManagersReadsNeverDecideWhetherTheWindowPasted) {
    using Habit = desktoptest::ClipboardManager::Habit;
    const struct {
        const char* what;
        Habit habit;
        bool windowPastes;
    } cases[] = {
        {"a manager reading each new clipboard three times, a window that reads nothing", Habit::readsEachNewClipboardThrice, false},
        {"a poller, a window that reads nothing", Habit::polls, false},
        {"a manager reading each new clipboard three times, a window that pastes", Habit::readsEachNewClipboardThrice, true},
        {"a poller, a window that pastes", Habit::polls, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        desktoptest::ClipboardManager manager(c.habit);
        TextWindow window(c.windowPastes ? QStringList{} : QStringList{"--terminal", "someterm"});
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        const int seen = manager.reads();
        ASSERT_TRUE(waitUntil([&] { return manager.reads() > seen; })) << "the manager read nothing";
        TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnconfirmed;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
        if (c.windowPastes) {
            EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
            EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
            EXPECT_EQ(clipboardText(), "before");
        } else {
            EXPECT_EQ(outcome, TextPaster::Outcome::copiedUnread);
            EXPECT_TRUE(waitUntil([&] { return window.text() == "^V"; })) << window.text().toStdString();
            // Given the manager's reads and the time of a restore, which must not come.
            waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
            EXPECT_EQ(clipboardText(), "dictated");
        }
    }
}

// The user pastes the clipboard that came back right after a dictation, as soon as it is back:
// a read like any other, which says nothing of the next dictation, pasted and restored as well.
// The window's own program reads its paste, however it does: late, being busy when its Ctrl+V
// comes (later than one second), or on an X11 connection of its own rather than its window's.
TEST(TextPasterIntegrationTest, AWindowsProgramReadingLateOrOnAConnectionOfItsOwnIsPasted) {
    const struct {
        const char* what;
        QStringList arguments;
    } cases[] = {
        {"busy for 1.3 s", {"--busy", "1300"}},
        {"on a connection of its own", {"--read-apart"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindow window(c.arguments);
        ASSERT_TRUE(window.waitReady());
        QGuiApplication::clipboard()->setText("before");
        TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnread;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
        EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
        EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
        EXPECT_EQ(clipboardText(), "before");
    }
}

TEST(TextPasterIntegrationTest, TheUsersOwnPasteRightAfterARestoreLeavesTheNextDictationPasted) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady());
    QGuiApplication::clipboard()->setText("before");
    TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnconfirmed;
    ASSERT_FALSE(pasteWhileServing("one ", true, {}, &outcome));
    EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
    ASSERT_EQ(clipboardText(), "before");
    std::thread([] { input::KeyboardSynthesizer().postPaste(); }).join();
    ASSERT_TRUE(waitUntil([&] { return window.text() == "one before"; })) << window.text().toStdString();
    for (const char* text : {" two", " three"}) {
        SCOPED_TRACE(text);
        outcome = TextPaster::Outcome::copiedUnconfirmed;
        ASSERT_FALSE(pasteWhileServing(text, true, {}, &outcome));
        EXPECT_EQ(outcome, TextPaster::Outcome::pasted);
        EXPECT_TRUE(waitUntil([&] { return window.text().endsWith(text); })) << window.text().toStdString();
        EXPECT_EQ(clipboardText(), "before");
    }
}

// A clipboard manager that keeps each new clipboard (clipman does): it reads it and then owns it
// with the same text. A window's paste of the clipboard would read the manager's copy, unseen by
// Murmly: a window that read nothing is not "Not pasted" then, nor pasted, the dictation is not
// taken off the clipboard, and the user is told the clipboard was not put back. A terminal that
// pastes the primary selection (xterm's Shift+Insert) is seen to read it: pasted, and the
// manager's copy of the dictation is no newer copy of the user's, so their clipboard comes back.
// A manager's copy is told by its text, whatever type it serves it as, and a line end added.
TEST(TextPasterIntegrationTest, AManagerKeepingTheTextHidesOnlyReadsOfTheClipboardItKeeps) {
    using ServedAgain = murmly::testing::X11ClipboardOwner::ServedAgain;
    using enum ServedAgain;
    using Outcome = TextPaster::Outcome;
    const struct {
        const char* what;
        const char* terminal;
        ServedAgain served;
        Outcome outcome;
        const char* windowText;
        const char* clipboardAfter;
    } cases[] = {
        {"a terminal whose Ctrl+V reads nothing", "someterm", asItCame, Outcome::copiedTakenOver, "^V",
         "dictated"},
        {"that, the manager serving text/plain alone", "someterm", plainTextOnly, Outcome::copiedTakenOver,
         "^V", "dictated"},
        {"that, the manager adding a line end", "someterm", withALineEnd, Outcome::copiedTakenOver, "^V",
         "dictated\n"},
        {"xterm, which pastes the primary selection", "xterm", asItCame, Outcome::pasted, "dictated",
         "before"},
        {"xterm, the manager serving text/plain alone", "xterm", plainTextOnly, Outcome::pasted, "dictated",
         "before"},
        {"xterm, the manager adding a line end", "xterm", withALineEnd, Outcome::pasted, "dictated",
         "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TextWindow terminal({"--terminal", c.terminal});
        ASSERT_TRUE(terminal.waitReady());
        QGuiApplication::clipboard()->setText("before");
        std::optional<murmly::testing::X11ClipboardOwner> keeper;
        std::jthread keeping;
        std::atomic<bool> kept{false};
        auto changes = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard || clipboardText() != "dictated" || keeping.joinable()) return;
            keeping = std::jthread([&] {
                const std::string text = desktoptest::readClipboardAsAnotherProgram();
                keeper.emplace(murmly::testing::X11ClipboardOwner::servedAgain(text, c.served));
                kept = true;
            });
        });
        TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnread;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
        QObject::disconnect(changes);
        ASSERT_TRUE(waitUntil([&] { return kept.load(); }));
        keeping = {};
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_TRUE(waitUntil([&] { return terminal.text() == c.windowText; })) << terminal.text().toStdString();
        waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
        EXPECT_EQ(clipboardText(), c.clipboardAfter);
    }
}

// A type of the user's clipboard that never comes holds up neither the GUI thread nor the paste
// for long: the rest is put back, and the user is told the clipboard was not kept whole. The type
// left out stays out, also a name of the text: its program's text/plain (a GTK program's has CRLF
// line ends) is not made from its UTF8_STRING.
TEST(TextPasterIntegrationTest, AClipboardTypeThatStallsIsLeftOutAndTheUserIsTold) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady());
    for (const char* stalling : {"image/png", "text/plain"}) {
        SCOPED_TRACE(stalling);
        // Another program owns it; one type it lists never comes.
        const std::string text = "USERCLIP\nline two\n";
        std::optional<murmly::testing::X11ClipboardOwner> owner;
        owner.emplace(murmly::testing::X11ClipboardOwner::Offer{.text = text, .stallingType = stalling});
        ASSERT_EQ(desktoptest::readClipboardAsAnotherProgram(), text);
        TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
        EXPECT_EQ(outcome, TextPaster::Outcome::pastedClipboardKeptInPart);
        EXPECT_TRUE(waitUntil([&] { return window.text().endsWith("dictated"); }))
            << window.text().toStdString();
        owner.reset();
        // Served by this process now, as another program reads it.
        const std::map<std::string, std::string> restored = clipboardTypes();
        EXPECT_EQ(restored.count("UTF8_STRING") ? restored.at("UTF8_STRING") : "", text);
        EXPECT_FALSE(restored.contains(stalling)) << restored.at(stalling);
    }
}

// The user's clipboard comes back as its program served it, every type byte for byte: a GTK
// program gives its text/plain with CRLF and UTF8_STRING with LF, STRING in Latin-1; an editor's
// copy of 10 MB holds the text in seven types.
TEST(TextPasterIntegrationTest, EveryTypeOfTheUsersClipboardComesBackByteForByte) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady());
    const std::string inProcess("\x10\x7f\x3a\x01\0\0\0\0", 8);  // an address in the program
    std::string large;
    while (large.size() < (std::size_t{10} << 20)) large += "a line of the editor's large file, number " + std::to_string(large.size()) + "\n";
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> types;
        // So large that on a loaded machine its program may not hand all of it over within the
        // time the paste waits: the types that come back, the text among them, are still its own.
        bool large = false;
    } cases[] = {
        {"a GTK program's lines",
         {{"GTK_TEXT_BUFFER_CONTENTS", inProcess},
          {"UTF8_STRING", "caf\u00e9 one\nline two\n"},
          {"COMPOUND_TEXT", "caf\xe9 one\nline two\n"},
          {"TEXT", "caf\xe9 one\nline two\n"},
          {"STRING", "caf\xe9 one\nline two\n"},
          {"text/plain;charset=utf-8", "caf\u00e9 one\r\nline two\r\n"},
          {"text/plain", "caf\u00e9 one\r\nline two\r\n"}}},
        {"an editor's 10 MB in seven types",
         {{"GTK_TEXT_BUFFER_CONTENTS", inProcess},
          {"application/x-gtk-text-buffer-rich-text", large},
          {"UTF8_STRING", large},
          {"COMPOUND_TEXT", large},
          {"TEXT", large},
          {"STRING", large},
          {"text/plain;charset=utf-8", large},
          {"text/plain", large}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<murmly::testing::X11ClipboardOwner> owner;
        owner.emplace(murmly::testing::X11ClipboardOwner::Offer{.types = c.types});
        TextPaster::Outcome outcome = TextPaster::Outcome::copiedUnread;
        ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
        EXPECT_TRUE(outcome == TextPaster::Outcome::pasted || (c.large && outcome == TextPaster::Outcome::pastedClipboardKeptInPart))
            << static_cast<int>(outcome);
        EXPECT_TRUE(waitUntil([&] { return window.text().endsWith("dictated"); })) << window.text().toStdString();
        owner.reset();
        const std::map<std::string, std::string> restored = clipboardTypes();
        const bool whole = outcome == TextPaster::Outcome::pasted;
        for (const auto& [type, bytes] : c.types) {
            SCOPED_TRACE(type);
            if (!restored.contains(type)) {
                EXPECT_TRUE(!whole && type != "UTF8_STRING") << "not put back";
                continue;
            }
            EXPECT_TRUE(restored.at(type) == bytes) << restored.at(type).size() << " bytes: " << restored.at(type).substr(0, 40);
        }
    }
}

// A clipboard whose text could not be kept is not put back with its other types alone (an
// editor's in-process type pastes nothing): the dictation stays, and the user is told.
TEST(TextPasterIntegrationTest, AClipboardWhoseTextWasNotKeptIsNotPutBackWithoutIt) {
    TextWindow window;
    ASSERT_TRUE(window.waitReady());
    const murmly::testing::X11ClipboardOwner owner(
        {.stallingType = "UTF8_STRING", .types = {{"GTK_TEXT_BUFFER_CONTENTS", std::string("\x10\x7f\x3a\x01\0\0\0\0", 8)}}});
    TextPaster::Outcome outcome = TextPaster::Outcome::pasted;
    ASSERT_FALSE(pasteWhileServing("dictated", true, {}, &outcome));
    EXPECT_EQ(outcome, TextPaster::Outcome::pastedClipboardNotKept);
    EXPECT_TRUE(waitUntil([&] { return window.text() == "dictated"; })) << window.text().toStdString();
    waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
    EXPECT_EQ(clipboardText(), "dictated");
}

TEST(TextPasterIntegrationTest, AFocusNoKeyCanReachKeepsTheTextOnTheClipboard) {
    // Nothing focused, and the focus following the pointer over the bare root window (as on a
    // Wayland desktop whose native window has the keyboard, no X11 window does).
    for (const Window focus : {static_cast<Window>(None), static_cast<Window>(PointerRoot)}) {
        SCOPED_TRACE(focus);
        Display* display = XOpenDisplay(nullptr);
        ASSERT_TRUE(display);
        XSetInputFocus(display, focus, RevertToNone, CurrentTime);
        XCloseDisplay(display);
        QGuiApplication::clipboard()->setText("before");

        const auto failure = pasteWhileServing("kept for the user", true);
        ASSERT_TRUE(failure) << "a paste into nothing reported success";
        try {
            std::rethrow_exception(failure);
        } catch (const MurmlyError& error) {
            EXPECT_EQ(error.kind(), MurmlyError::Kind::pasteFailure);
            EXPECT_NE(error.description().find("press Ctrl+V"), std::string::npos) << error.description();
        }
        // Not restored later either.
        waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
        EXPECT_EQ(clipboardText(), "kept for the user");
    }
}

// A shortcut pressed just as the paste keys are due (the next push-to-talk, Alt+Space) would turn
// them into Ctrl+Alt+V or send them to the program holding the shortcut's grab: they are sent only
// once every key is up; held past the limit, none is sent and the user is told.
TEST(TextPasterIntegrationTest, AKeyHeldAtThePasteIsWaitedForAndPastTheLimitTheUserIsTold) {
    TextWindow window({"--clipboard", "PREVIOUS"});
    ASSERT_TRUE(window.waitReady()) << "the text window did not get the focus";
    ASSERT_TRUE(waitUntil([] { return clipboardText() == "PREVIOUS"; }));
    std::exception_ptr failure;
    {
        HeldKey alt(XK_Alt_L);  // held past the limit
        failure = pasteWhileServing("held too long", true);
    }
    ASSERT_TRUE(failure) << "the paste keys were sent while keys were held";
    try {
        std::rethrow_exception(failure);
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::pasteFailure);
        EXPECT_NE(error.description().find(TextPaster::keysHeldMessage), std::string::npos) << error.description();
    }
    // Nothing reached the window, and the text waits on the clipboard (not restored).
    waitUntil([] { return false; }, TextPaster::restoreDelay * 2);
    EXPECT_EQ(window.text(), "");
    EXPECT_EQ(clipboardText(), "held too long");
}

TEST(TextPasterIntegrationTest, RefusesToBlockTheGuiThread) {
    EXPECT_THROW(TextPaster::paste("x", false), std::logic_error);
}

}  // namespace
