#pragma once

// Helpers of the desktop tests: waiting while the Qt event loop runs, environment changes for
// one scope, and the text window program that the paste tests type into.

#include "Murmly/Pipeline/TextPaster.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace desktoptest {

// Runs the event loop until the condition holds or a generous limit passes; returns the condition.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs a paste on a worker, as the dictation does, while this thread serves the clipboard (and a
// portal answering on this thread); returns what the paste threw, if anything, and gives how it
// ended otherwise to `outcome` where one is given.
// A paste that said copiedWindowBusy may still tell `later` of a late read, and the next paste
// may tell it how that one carried on (TextPaster::LateRead).
std::exception_ptr pasteWhileServing(const std::string& text, bool restore, std::stop_token stop = {},
                                     murmly::TextPaster::Outcome* outcome = nullptr, murmly::TextPaster::LateRead later = {});

// The clipboard's text as another X11 program reads it, a client of its own (the GUI thread must
// serve it meanwhile): "<no answer>" when the owner did not answer in 5 s, "<refused>" when it
// refused.
std::string readClipboardAsAnotherProgram();

// A clipboard manager of the test's own, an X11 client apart from this process's, that reads the
// clipboard as the ones users run do: each new clipboard this process sets several times, at
// once, 70 ms later and once late (Klipper and CopyQ read each new clipboard more than once, GNOME
// Shell up to a third of a second late), or every `period` on its own clock whatever changed
// (parcellite polls every 100 ms, a loop around `wl-paste` every few seconds).
class ClipboardManager {
public:
    enum class Habit { readsEachNewClipboardThrice, polls };
    explicit ClipboardManager(Habit habit, std::chrono::milliseconds period = std::chrono::milliseconds(100));
    ~ClipboardManager();
    ClipboardManager(const ClipboardManager&) = delete;
    ClipboardManager& operator=(const ClipboardManager&) = delete;
    // The reads it made so far.
    int reads() const { return reads_.load(); }
    // A poller's clock set to read next at `at`, and every period from there (any thread).
    void readNextAt(std::chrono::steady_clock::time_point at);

private:
    std::atomic<int> reads_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> due_;
    std::chrono::steady_clock::time_point nextPoll_ = std::chrono::steady_clock::now();
    QMetaObject::Connection changes_;
    std::jthread reader_;
};

// The mapped top-level windows with this title (unmanaged, or as their window manager's clients).
std::vector<unsigned long> windowsTitled(const std::string& title);

// Whether the keyboard focus sits in `window` (the window itself or one inside it).
bool focusIn(unsigned long window);

// A click of the user's left mouse button at a point of the screen, through XTEST.
void clickAt(int x, int y);

// The middle of the icon buttons at the right end of Murmly's menu window's bottom row, on the
// screen, right to left: Quit, Check for Updates, Settings.
std::vector<std::pair<int, int>> menuWindowIcons(unsigned long window);

// What a window manager's close button sends to `window` (WM_DELETE_WINDOW): the program sees
// the user's close.
void closeAsTheWindowManagerDoes(unsigned long window);

// Whether this test process runs as a GUI application on an X display (tools/with-desktop.sh).
bool onTheTestDesktop();

// Recording streams on the sound server (Murmly's dictation opens one while it records); -1 when
// the sound server does not answer.
int recordingStreams();


// The user's keyboard, through XTEST. Symbols are X keysyms (XK_...).
class Keyboard {
public:
    Keyboard();
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;
    void key(unsigned long symbol, bool down);
    void tap(unsigned long modifier, unsigned long symbol);

private:
    _XDisplay* display_;
};

// The keyboard of a user of two layouts while typing Russian: "us,ru" with the second group
// locked. The X server's keyboard is "us" alone again at the end of the scope.
class RussianLayoutActive {
public:
    RussianLayoutActive();
    ~RussianLayoutActive();
    RussianLayoutActive(const RussianLayoutActive&) = delete;
    RussianLayoutActive& operator=(const RussianLayoutActive&) = delete;
    // Whether the layouts were set and the Russian group is the one in use.
    bool active() const { return active_; }

private:
    bool active_ = false;
};

class ScopedEnvironment {
public:
    void set(const char* name, std::optional<std::string> value);
    ~ScopedEnvironment();

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The test text window, a separate X11 client (see TestTextWindow/main.cpp).
class TextWindow {
public:
    explicit TextWindow(const QStringList& arguments = {});
    ~TextWindow();
    bool waitReady();
    // The X11 window, once ready.
    unsigned long id() const { return id_; }
    // The window's text after the last change it reported.
    QString text();
    // What it read of the clipboards other programs set (--reads-each-clipboard), in order.
    QStringList readTexts();
    // Stops the window's program (SIGSTOP), as a program too busy to handle any event is, or lets
    // it go on (SIGCONT): what it was sent meanwhile waits for it.
    void setStopped(bool stopped);

private:
    void readLines();
    QProcess process_;
    bool ready_ = false;
    unsigned long id_ = 0;
    QString text_;
    QStringList readTexts_;
    QByteArray partial_;
};

}  // namespace desktoptest
