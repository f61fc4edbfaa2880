#include "Platform/Input/WindowPing.hpp"

#include "Platform/Input/IgnoredXErrors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <thread>

namespace input {
namespace {

// Each ping carries a number of its own in place of a time: the answer repeats it.
std::atomic<long> nextTag{1};

bool listsPing(Display* display, Window window, Atom ping) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
    bool found = false;
    for (int i = 0; i < count; ++i) found = found || protocols[i] == ping;
    XFree(protocols);
    return found;
}

}  // namespace

std::unique_ptr<WindowPing> WindowPing::send(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    bool listed = false;
    {
        const IgnoredXErrors ignored(display);
        listed = listsPing(display, window, ping);
    }
    if (!listed) {
        XCloseDisplay(display);
        return nullptr;
    }
    std::unique_ptr<WindowPing> sent(new WindowPing(display, window, DefaultRootWindow(display), ping));
    // Selected before the ping goes, so that no answer can come unseen. The answer goes to the
    // root for SubstructureNotify (GTK, as the standard says) or StructureNotify (Qt 6), each
    // with SubstructureRedirect: a client that is not the window manager selects both others.
    XSelectInput(display, sent->root_, SubstructureNotifyMask | StructureNotifyMask);
    sent->ping();
    return sent;
}

WindowPing::WindowPing(_XDisplay* display, unsigned long window, unsigned long root, unsigned long protocol)
    : display_(display), window_(window), root_(root), protocol_(protocol) {}

WindowPing::~WindowPing() {
    XCloseDisplay(display_);
}

void WindowPing::ping() {
    tag_ = nextTag++;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(protocol_);
    event.xclient.data.l[1] = tag_;
    event.xclient.data.l[2] = static_cast<long>(window_);
    const IgnoredXErrors ignored(display_);
    XSendEvent(display_, window_, False, NoEventMask, &event);
    XFlush(display_);
}

bool WindowPing::answered() {
    XEvent event;
    // The other events selected on the root (windows made and moved) are of no use here.
    while (!answered_ && XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (event.type != ClientMessage) continue;
        const XClientMessageEvent& message = event.xclient;
        if (message.format != 32 || static_cast<Atom>(message.data.l[0]) != protocol_ ||
            message.data.l[1] != tag_ || static_cast<Window>(message.data.l[2]) != window_) {
            continue;
        }
        // A program may answer a ping read together with the keys before it has handled them (Qt
        // queues its key events and answers at once): the answer to a second ping, sent once the
        // first was answered, comes after them.
        if (++answers_ == 2) {
            answered_ = true;
        } else {
            ping();
        }
    }
    return answered_;
}

bool WindowPing::await(std::chrono::milliseconds limit, const std::stop_token& stop) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (!answered()) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace input
