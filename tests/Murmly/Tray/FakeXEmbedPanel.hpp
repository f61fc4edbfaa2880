#pragma once
// A panel with an XEmbed system tray (the protocol of Xfce's, tint2's and other trays) on the test
// desktop: a plain window of one colour along the bottom of the screen that owns the tray
// selection, docks every icon that asks, side by side, and paints nothing else. It runs on a
// display connection and a thread of its own, like a panel in another process.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's macros would rename words of the code included after this header.
#undef Status
#undef Bool
#undef True
#undef False
#undef None

#include <QColor>
#include <QRect>

#include <atomic>
#include <string>
#include <thread>

#include <poll.h>

namespace murmly::testing {

class FakeXEmbedPanel {
public:
    static constexpr int height = 32;
    static constexpr int width = 240;
    static constexpr int iconSize = 24;

    explicit FakeXEmbedPanel(const QColor& background) {
        display_ = XOpenDisplay(nullptr);
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        const Window root = RootWindow(display_, screen);
        const int screenHeight = DisplayHeight(display_, screen);
        geometry_ = QRect(0, screenHeight - height, width, height);
        const unsigned long pixel = (unsigned long)(background.red() << 16 | background.green() << 8 | background.blue());
        panel_ = XCreateSimpleWindow(display_, root, geometry_.x(), geometry_.y(), width, height, 0, 0, pixel);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = 1;
        XChangeWindowAttributes(display_, panel_, CWOverrideRedirect, &attributes);
        XMapRaised(display_, panel_);
        const Atom selection = XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), 0);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", 0);
        xembed_ = XInternAtom(display_, "_XEMBED", 0);
        XSetSelectionOwner(display_, selection, panel_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(display_, "MANAGER", 0);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = long(selection);
        manager.xclient.data.l[2] = long(panel_);
        XSendEvent(display_, root, 0, StructureNotifyMask, &manager);
        XSync(display_, 0);
        ready_ = XGetSelectionOwner(display_, selection) == panel_;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeXEmbedPanel() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) {
            XDestroyWindow(display_, panel_);
            XCloseDisplay(display_);
        }
    }

    bool ready() const { return ready_; }
    int docked() const { return docked_; }
    QRect geometry() const { return geometry_; }

private:
    void serve() {
        pollfd descriptor{ConnectionNumber(display_), POLLIN, 0};
        while (!stop_) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && event.xclient.message_type == opcode_ && event.xclient.data.l[1] == 0) {
                    dock(Window(event.xclient.data.l[2]));
                }
            }
            ::poll(&descriptor, 1, 50);
        }
    }
    // SYSTEM_TRAY_REQUEST_DOCK: the icon goes into the panel and is told so (XEMBED_EMBEDDED_NOTIFY).
    void dock(Window icon) {
        const int x = 8 + docked_ * (iconSize + 8);
        XReparentWindow(display_, icon, panel_, x, (height - iconSize) / 2);
        XResizeWindow(display_, icon, iconSize, iconSize);
        XMapRaised(display_, icon);
        XEvent notify{};
        notify.xclient.type = ClientMessage;
        notify.xclient.window = icon;
        notify.xclient.message_type = xembed_;
        notify.xclient.format = 32;
        notify.xclient.data.l[0] = CurrentTime;
        notify.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        notify.xclient.data.l[3] = long(panel_);
        XSendEvent(display_, icon, 0, NoEventMask, &notify);
        XSync(display_, 0);
        ++docked_;
    }

    Display* display_ = nullptr;
    Window panel_ = 0;
    Atom opcode_ = 0;
    Atom xembed_ = 0;
    QRect geometry_;
    bool ready_ = false;
    std::atomic<int> docked_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace murmly::testing
