#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/TextPaster.hpp"

#include <QDir>
#include <QFile>
#include <QClipboard>
#include <QGuiApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <utility>

#include <sys/types.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tests/support/X11ClipboardText.hpp"

namespace desktoptest {

Keyboard::Keyboard() : display_(XOpenDisplay(nullptr)) {}

Keyboard::~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
}

void Keyboard::key(unsigned long symbol, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, symbol), down, CurrentTime);
    XSync(display_, False);
}

void Keyboard::tap(unsigned long modifier, unsigned long symbol) {
    key(modifier, true);
    key(symbol, true);
    key(symbol, false);
    key(modifier, false);
}

namespace {

// Locks the keyboard's layout group and waits until the server reports it in use.
bool lockGroup(unsigned group) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    const bool locked = waitUntil(
        [&] {
            XkbStateRec state{};
            return XkbGetState(display, XkbUseCoreKbd, &state) == Success && state.locked_group == group;
        },
        std::chrono::seconds(10));
    XCloseDisplay(display);
    return locked;
}

}  // namespace

RussianLayoutActive::RussianLayoutActive() {
    active_ = std::system("setxkbmap -layout us,ru") == 0 && lockGroup(1);
}

RussianLayoutActive::~RussianLayoutActive() {
    lockGroup(0);
    [[maybe_unused]] const int status = std::system("setxkbmap -layout us");
}

std::string readClipboardAsAnotherProgram() {
    return murmly::testing::readClipboardAsAnotherProgram();
}

ClipboardManager::ClipboardManager(Habit habit, std::chrono::milliseconds period) {
    if (habit == Habit::readsEachNewClipboardThrice) {
        changes_ = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [this](QClipboard::Mode mode) {
            if (mode != QClipboard::Clipboard) return;
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(mutex_);
            for (const int after : {0, 70, 350}) due_.push_back(now + std::chrono::milliseconds(after));
        });
    }
    reader_ = std::jthread([this, habit, period](std::stop_token stop) {
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            bool read = false;
            if (habit == Habit::polls) {
                std::lock_guard lock(mutex_);
                read = now >= nextPoll_;
                // On its clock; reads it missed (a read that took long) are not made up.
                if (read) nextPoll_ = std::max(nextPoll_ + period, now + period / 2);
            } else {
                std::lock_guard lock(mutex_);
                const auto due = std::find_if(due_.begin(), due_.end(), [&](auto at) { return at <= now; });
                read = due != due_.end();
                if (read) due_.erase(due);
            }
            if (read) {
                readClipboardAsAnotherProgram();
                ++reads_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopped_ = true;
    });
}

void ClipboardManager::readNextAt(std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(mutex_);
    nextPoll_ = at;
}

ClipboardManager::~ClipboardManager() {
    QObject::disconnect(changes_);
    // A read in progress needs this thread to serve the clipboard to end.
    reader_.request_stop();
    waitUntil([this] { return stopped_.load(); });
    reader_ = {};
}

std::vector<unsigned long> windowsTitled(const std::string& title) {
    std::vector<unsigned long> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return found;
    // A window manager puts each client into a frame of its own: the clients are one level down.
    const auto consider = [&](Window window) {
        char* name = nullptr;
        if (XFetchName(display, window, &name) && name) {
            XWindowAttributes attributes{};
            if (std::string(name) == title && XGetWindowAttributes(display, window, &attributes) &&
                attributes.map_state == IsViewable) {
                found.push_back(window);
            }
            XFree(name);
        }
    };
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            consider(children[i]);
            Window* inner = nullptr;
            unsigned innerCount = 0;
            if (XQueryTree(display, children[i], &root, &parent, &inner, &innerCount)) {
                for (unsigned j = 0; j < innerCount; ++j) consider(inner[j]);
                if (inner) XFree(inner);
            }
        }
    }
    if (children) XFree(children);
    XCloseDisplay(display);
    return found;
}

bool focusIn(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window focus = None;
    int revertTo = 0;
    XGetInputFocus(display, &focus, &revertTo);
    bool inside = false;
    for (Window at = focus; at != None && at != PointerRoot && !inside;) {
        inside = at == window;
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, at, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (at == root) break;
        at = parent;
    }
    XCloseDisplay(display);
    return inside;
}

void clickAt(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    QThread::msleep(50);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    QThread::msleep(30);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

// Found in the window's picture: columns there that differ from the window's background, below
// the divider line.
std::vector<std::pair<int, int>> menuWindowIcons(unsigned long window) {
    std::vector<std::pair<int, int>> icons;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return icons;
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, window, &attributes);
    int windowX = 0, windowY = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &windowX, &windowY, &child);
    const int top = attributes.height - 48;
    const int height = 44;
    const int left = attributes.width / 2;
    const int width = attributes.width - left - 4;
    XImage* image = XGetImage(display, window, left, top, width, height, AllPlanes, ZPixmap);
    XCloseDisplay(display);
    if (!image) return icons;
    const unsigned long background = XGetPixel(image, width - 1, height - 1);
    auto differs = [&](int x, int y) {
        const unsigned long pixel = XGetPixel(image, x, y);
        int distance = 0;
        for (int shift : {0, 8, 16}) distance += std::abs(int((pixel >> shift) & 0xff) - int((background >> shift) & 0xff));
        return distance > 60;
    };
    // Rows crossed from end to end are lines, not icons.
    std::vector<bool> lineRow(height);
    for (int y = 0; y < height; ++y) {
        int count = 0;
        for (int x = 0; x < width; ++x) count += differs(x, y);
        lineRow[y] = count > width * 6 / 10;
    }
    int runEnd = -1, runTop = height, runBottom = -1;
    for (int x = width - 1; x >= -1; --x) {
        bool marked = false;
        if (x >= 0) {
            for (int y = 0; y < height; ++y) {
                if (!lineRow[y] && differs(x, y)) {
                    marked = true;
                    runTop = std::min(runTop, y);
                    runBottom = std::max(runBottom, y);
                }
            }
        }
        if (marked && runEnd < 0) runEnd = x;
        if (!marked && runEnd >= 0 && (x < 0 || !differs(std::max(x - 1, 0), (runTop + runBottom) / 2))) {
            icons.emplace_back(windowX + left + (x + 1 + runEnd) / 2, windowY + top + (runTop + runBottom) / 2);
            runEnd = -1;
            runTop = height;
            runBottom = -1;
        }
    }
    XDestroyImage(image);
    return icons;
}

void closeAsTheWindowManagerDoes(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
}

bool onTheTestDesktop() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) && std::getenv("DISPLAY");
}

int recordingStreams() {
    QProcess pactl;
    pactl.start("pactl", {"list", "short", "source-outputs"});
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0) return -1;
    return static_cast<int>(pactl.readAllStandardOutput().split('\n').count() - 1);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::exception_ptr pasteWhileServing(const std::string& text, bool restore, std::stop_token stop,
                                     murmly::TextPaster::Outcome* outcome, murmly::TextPaster::LateRead later) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            const auto ended = murmly::TextPaster::paste(text, restore, stop, std::move(later));
            if (outcome) *outcome = ended.outcome;
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    waitUntil([&] { return done.load(); });
    worker.join();
    return failure;
}

void ScopedEnvironment::set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) ::setenv(it->first, it->second->c_str(), 1);
        else ::unsetenv(it->first);
    }
}

#ifdef MURMLY_TEST_TEXT_WINDOW
TextWindow::TextWindow(const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(MURMLY_TEST_TEXT_WINDOW, arguments);
}
#else
TextWindow::TextWindow(const QStringList&) {}
#endif

TextWindow::~TextWindow() {
    process_.kill();
    process_.waitForFinished(5000);
}

void TextWindow::readLines() {
    partial_ += process_.readAllStandardOutput();
    int end;
    while ((end = partial_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(partial_.left(end));
        partial_.remove(0, end + 1);
        if (line == "ready") ready_ = true;
        if (line.startsWith("window ")) id_ = line.mid(7).toULong();
        if (line.startsWith("text ")) text_ = line.mid(5).replace("\\n", "\n").replace("\\\\", "\\");
        if (line.startsWith("read ")) readTexts_.push_back(line.mid(5));
    }
}

bool TextWindow::waitReady() {
    return waitUntil([&] {
        readLines();
        return ready_ || process_.state() == QProcess::NotRunning;
    }) && ready_;
}

QString TextWindow::text() {
    readLines();
    return text_;
}

QStringList TextWindow::readTexts() {
    readLines();
    return readTexts_;
}

void TextWindow::setStopped(bool stopped) {
    if (process_.processId() > 0) ::kill(static_cast<pid_t>(process_.processId()), stopped ? SIGSTOP : SIGCONT);
}

}  // namespace desktoptest
