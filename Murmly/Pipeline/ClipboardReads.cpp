#include "Murmly/Pipeline/ClipboardReads.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xproto.h>

#include <algorithm>

namespace murmly {

std::atomic<std::uint64_t> ClipboardReads::count_{0};
std::atomic<std::uint64_t> ClipboardReads::ownerChanges_{0};
std::mutex ClipboardReads::setMutex_;
std::chrono::steady_clock::time_point ClipboardReads::setAt_;
std::vector<std::chrono::steady_clock::duration> ClipboardReads::readsSinceSet_;

void ClipboardReads::follow() {
    static ClipboardReads* following = nullptr;
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (following || !display) return;
    following = new ClipboardReads;  // for the life of the process, as the event filter must be
    following->clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    following->primary_ = XA_PRIMARY;
    following->targets_ = XInternAtom(display, "TARGETS", False);
    following->timestamp_ = XInternAtom(display, "TIMESTAMP", False);
    QCoreApplication::instance()->installNativeEventFilter(following);
}

void ClipboardReads::noteSet() {
    std::lock_guard lock(setMutex_);
    setAt_ = std::chrono::steady_clock::now();
    readsSinceSet_.clear();
}

int ClipboardReads::readsWithin(std::chrono::milliseconds window) {
    std::lock_guard lock(setMutex_);
    return static_cast<int>(std::count_if(readsSinceSet_.begin(), readsSinceSet_.end(), [&](auto after) { return after <= window; }));
}

bool ClipboardReads::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_CLEAR) {
        if (reinterpret_cast<const xcb_selection_clear_event_t*>(event)->selection == clipboard_) ++ownerChanges_;
        return false;
    }
    if (type != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if ((request->selection == clipboard_ || request->selection == primary_) && request->target != targets_ &&
        request->target != timestamp_) {
        ++count_;
        std::lock_guard lock(setMutex_);
        readsSinceSet_.push_back(std::chrono::steady_clock::now() - setAt_);
    }
    return false;  // Qt answers it
}

}  // namespace murmly
