#pragma once
// Openbox as the window manager of the test desktop for one test (it keeps the rules desktops
// share: layers, transient dialogs, focus given to new windows, _NET_ACTIVE_WINDOW), and what it
// publishes about the windows it manages.
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace murmly::testing {

// The X windows of the managed clients, bottom first, as the window manager publishes them.
inline std::vector<unsigned long> clientsBottomFirst(Display* display) {
    const Atom property = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> clients;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 4096, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success && data) {
        const auto* windows = reinterpret_cast<const unsigned long*>(data);
        clients.assign(windows, windows + count);
        XFree(data);
    }
    return clients;
}

inline bool windowManagerRuns(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success && data && count == 1;
    if (data) XFree(data);
    return found;
}

// Openbox on the test display for one test, stopped with it.
class TestWindowManager {
public:
    TestWindowManager() {
        display_ = XOpenDisplay(nullptr);
        process_.setProgram("openbox");
        process_.setArguments({"--sm-disable"});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
    }
    ~TestWindowManager() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
        if (display_) XCloseDisplay(display_);
    }
    // Running and managing windows: it announces itself before it takes over new windows, and
    // a window mapped meanwhile stays unmanaged. A probe window is mapped again until the manager
    // lists it.
    bool started() {
        if (!display_ || !process_.waitForStarted(10000) ||
            !QTest::qWaitFor([this] { return windowManagerRuns(display_); }, 10000)) {
            return false;
        }
        for (int attempt = 0; attempt < 10; ++attempt) {
            QWidget probe;
            probe.resize(50, 50);
            probe.show();
            const unsigned long window = probe.winId();
            if (QTest::qWaitFor([&] {
                    const auto clients = clientsBottomFirst(display_);
                    return std::find(clients.begin(), clients.end(), window) != clients.end();
                }, 1000)) {
                return true;
            }
        }
        return false;
    }
    Display* display() const { return display_; }
    // Where `window` stands in the stacking, bottom first; the count of clients when not listed.
    int stackingPosition(unsigned long window) const {
        const auto clients = clientsBottomFirst(display_);
        return int(std::find(clients.begin(), clients.end(), window) - clients.begin());
    }

private:
    Display* display_ = nullptr;
    QProcess process_;
};

}  // namespace murmly::testing
