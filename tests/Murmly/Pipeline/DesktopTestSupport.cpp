#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/TextPaster.hpp"

#include <QThread>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

std::exception_ptr pasteWhileServing(const std::string& text, bool restore, std::stop_token stop) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            murmly::TextPaster::paste(text, restore, stop);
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
        if (line.startsWith("text ")) text_ = line.mid(5).replace("\\n", "\n").replace("\\\\", "\\");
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

}  // namespace desktoptest
