#include "Murmly/Pipeline/PasteTarget.hpp"

#include "Platform/Input/FocusedWindow.hpp"
#include "Platform/Input/WindowActivation.hpp"
#include "Platform/Portal/DesktopPortal.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/Xlib.h>
#include <xcb/xproto.h>

namespace murmly {
namespace {

Display* applicationDisplay() {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application) return nullptr;
    auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

}  // namespace

std::atomic<long long> PasteTarget::usersWindow_{-1};

void PasteTarget::follow() {
    static PasteTarget* following = nullptr;
    Display* display = applicationDisplay();
    if (following || !display) return;
    following = new PasteTarget;  // for the life of the process, as the event filter must be
    following->activeAtom_ = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    following->waylandSession_ = portal::DesktopPortal::isWaylandSession();
    // The root's property changes, added to what the application's connection asks of the root.
    XWindowAttributes attributes{};
    const Window root = DefaultRootWindow(display);
    if (XGetWindowAttributes(display, root, &attributes) && !(attributes.your_event_mask & PropertyChangeMask)) {
        XSelectInput(display, root, attributes.your_event_mask | PropertyChangeMask);
    }
    following->noteActiveWindow();
    QCoreApplication::instance()->installNativeEventFilter(following);
}

std::optional<unsigned long> PasteTarget::usersWindow() {
    const long long window = usersWindow_.load();
    if (window < 0) return std::nullopt;
    return static_cast<unsigned long>(window);
}

void PasteTarget::noteActiveWindow() {
    Display* display = applicationDisplay();
    if (!display) return;
    const unsigned long active = input::WindowActivation::active(display);
    if (active == 0) {
        // Under X11 nothing is active, or a window is closing: the last one still counts. Nor is a
        // native window active while the X11 focus is already in Murmly's: the focus is on its
        // way there from an X11 window.
        if (!waylandSession_) return;
        const auto focused = input::FocusedWindow::on(display);
        if (focused && focused->processId == QCoreApplication::applicationPid()) return;
        usersWindow_.store(static_cast<long long>(nativeWindow));
        return;
    }
    if (input::WindowActivation::processOf(display, active) == QCoreApplication::applicationPid()) return;
    usersWindow_.store(static_cast<long long>(active));
}

bool PasteTarget::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    if (change->atom == activeAtom_) noteActiveWindow();
    return false;
}

}  // namespace murmly
