// Runs the application itself, twice, on the test desktop (which has no tray): closing its window
// keeps it running, and a second start shows the window of the first and ends.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        QThread::msleep(50);
    }
    return condition();
}

// The top-level window titled "Murmly" of the given process, mapped or not.
std::optional<Window> murmlyWindow(Display* display, qint64 pid) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (!XFetchName(display, children[i], &name) || !name) continue;
        const bool titled = std::string(name) == "Murmly";
        XFree(name);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (titled && XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                         &after, &data) == Success && data) {
            if (items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) found = children[i];
            XFree(data);
        }
    }
    if (children) XFree(children);
    return found;
}

bool isMapped(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

TEST(SecondStartIntegrationTest, ClosingHidesTheWindowAndASecondStartShowsItAgain) {
#ifndef MURMLY_APP_BINARY
    GTEST_SKIP() << "the application is not built";
#else
    Display* display = XOpenDisplay(nullptr);
    if (!display) GTEST_SKIP() << "needs the test desktop (tools/with-desktop.sh)";
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* folder : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const QString path = home.path() + "/" + folder;
        QDir().mkpath(path);
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(folder, path);
    }
    environment.insert("HOME", home.path());
    // A later start: no onboarding window, only the menu-bar window.
    QDir().mkpath(home.path() + "/XDG_CONFIG_HOME/Murmly");
    QFile settings(home.path() + "/XDG_CONFIG_HOME/Murmly/settings.json");
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write(R"({"isOnboardingComplete": true, "selectedSTTEngine": "whisper"})");
    settings.close();
    environment.insert("QT_QPA_PLATFORM", "xcb");

    QProcess first;
    first.setProcessEnvironment(environment);
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.setStandardOutputFile(QProcess::nullDevice());
    first.start(MURMLY_APP_BINARY, {});
    ASSERT_TRUE(first.waitForStarted());
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = murmlyWindow(display, first.processId())) && isMapped(display, *window); }))
        << "the Murmly window did not appear";

    // The user closes the window, as a window manager asks a window to close.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = *window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *window, False, NoEventMask, &close);
    XFlush(display);
    EXPECT_TRUE(waitFor([&] { return !isMapped(display, *window); })) << "the window did not close";
    EXPECT_FALSE(first.waitForFinished(1000)) << "closing the window ended Murmly";

    QProcess second;
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.start(MURMLY_APP_BINARY, {});
    ASSERT_TRUE(second.waitForFinished(20000)) << "the second start kept running";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] {
        const auto shown = murmlyWindow(display, first.processId());
        return shown && isMapped(display, *shown);
    })) << "the first copy's window did not come back";

    first.terminate();
    if (!first.waitForFinished(10000)) first.kill();
    first.waitForFinished(5000);
    XCloseDisplay(display);
#endif
}

}  // namespace
