#include "Murmly/Pipeline/ClipboardReads.hpp"

#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <xcb/xproto.h>

namespace murmly {

std::atomic<std::uint64_t> ClipboardReads::count_{0};

void ClipboardReads::follow() {
    static ClipboardReads* following = nullptr;
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (following || !display) return;
    following = new ClipboardReads;  // for the life of the process, as the event filter must be
    following->clipboard_ = XInternAtom(display, "CLIPBOARD", False);
    following->targets_ = XInternAtom(display, "TARGETS", False);
    following->timestamp_ = XInternAtom(display, "TIMESTAMP", False);
    QCoreApplication::instance()->installNativeEventFilter(following);
}

bool ClipboardReads::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) return false;
    const auto* request = reinterpret_cast<const xcb_selection_request_event_t*>(event);
    if (request->selection == clipboard_ && request->target != targets_ && request->target != timestamp_) ++count_;
    return false;  // Qt answers it
}

}  // namespace murmly
