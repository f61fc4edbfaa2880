// The window a dictation belongs to, followed on the test desktop's X display. That display has no
// window manager: the test publishes _NET_ACTIVE_WINDOW on the root itself, as the X11 window
// manager of a Wayland compositor does, and the session is said to be a Wayland one.
#include "DesktopTestSupport.hpp"

#include "Murmly/Pipeline/PasteTarget.hpp"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xproto.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>

namespace {

using desktoptest::waitUntil;
using murmly::PasteTarget;

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

// How many of the root's marker changes the application's event loop handled; events come in
// order, so every change made before a marker was handled by the time it is.
class MarkerSeen : public QAbstractNativeEventFilter {
public:
    explicit MarkerSeen(unsigned long atom) : atom_(atom) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (change->atom == atom_) ++count;
        return false;
    }
    unsigned long atom_;
    int count = 0;
};

class PasteTargetIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11) GTEST_SKIP() << "needs an X display";
        display_.reset(XOpenDisplay(nullptr));
        ASSERT_TRUE(display_);
        root_ = DefaultRootWindow(display_.get());
        active_ = XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False);
        marker_ = XInternAtom(display_.get(), "MURMLY_TEST_MARKER", False);
        // Followed as in a Wayland session, where no active X11 window means a native one.
        const std::optional<QByteArray> session =
            qEnvironmentVariableIsSet("XDG_SESSION_TYPE") ? std::optional(qgetenv("XDG_SESSION_TYPE")) : std::nullopt;
        qputenv("XDG_SESSION_TYPE", "wayland");
        PasteTarget::follow();
        if (session) {
            qputenv("XDG_SESSION_TYPE", *session);
        } else {
            qunsetenv("XDG_SESSION_TYPE");
        }
        seen_ = std::make_unique<MarkerSeen>(marker_);
        QCoreApplication::instance()->installNativeEventFilter(seen_.get());
        // Another program's window (no process named), and one of this process's, as Murmly's;
        // shown, with a class, so that either can have the keyboard focus.
        usersWindow_ = XCreateSimpleWindow(display_.get(), root_, 0, 0, 10, 10, 0, 0, 0);
        murmlysWindow_ = XCreateSimpleWindow(display_.get(), root_, 20, 0, 10, 10, 0, 0, 0);
        const unsigned long pid = static_cast<unsigned long>(::getpid());
        XChangeProperty(display_.get(), murmlysWindow_, XInternAtom(display_.get(), "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        for (const Window window : {usersWindow_, murmlysWindow_}) {
            char name[] = "murmly-test", className[] = "MurmlyTest";
            XClassHint hint{name, className};
            XSetClassHint(display_.get(), window, &hint);
            XMapWindow(display_.get(), window);
        }
        XSync(display_.get(), False);
        ASSERT_TRUE(waitUntil([&] {
            XWindowAttributes attributes{};
            return XGetWindowAttributes(display_.get(), murmlysWindow_, &attributes) && attributes.map_state == IsViewable;
        }));
    }
    void TearDown() override {
        if (!display_) return;
        QCoreApplication::instance()->removeNativeEventFilter(seen_.get());
        XDeleteProperty(display_.get(), root_, active_);
        XDeleteProperty(display_.get(), root_, marker_);
        XDestroyWindow(display_.get(), usersWindow_);
        XDestroyWindow(display_.get(), murmlysWindow_);
        XSetInputFocus(display_.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
        XSync(display_.get(), False);
    }

    // The X11 keyboard focus in `window`, or nowhere (as a compositor leaves it for a native window).
    void focus(Window window) {
        XSetInputFocus(display_.get(), window, RevertToNone, CurrentTime);
        XSync(display_.get(), False);
    }
    void publishActive(unsigned long window) {
        XChangeProperty(display_.get(), root_, active_, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
        XFlush(display_.get());
    }
    // Waits until the application handled everything published so far.
    void handled() {
        const int before = seen_->count;
        XChangeProperty(display_.get(), root_, marker_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&root_), 1);
        XFlush(display_.get());
        EXPECT_TRUE(waitUntil([&] { return seen_->count > before; }));
    }

    std::unique_ptr<Display, DisplayCloser> display_;
    Window root_ = 0, usersWindow_ = 0, murmlysWindow_ = 0;
    Atom active_ = 0, marker_ = 0;
    std::unique_ptr<MarkerSeen> seen_;
};

// KWin names no window for a moment as it hands the focus from an X11 window to Murmly's (the old
// window's focus-out handled before the new one's focus-in), the X11 focus already in Murmly's
// window: the user's window is still the X11 one. A native window the user turned to, however
// briefly, is the user's window, whether the compositor left the X11 focus nowhere (Sway) or in
// the X11 window the user left (KWin).
TEST_F(PasteTargetIntegrationTest, NoActiveWindowIsANativeOneUnlessTheX11FocusIsInMurmlysWindow) {
    enum class FocusWhileNothingActive { murmlysWindow, nowhere, usersX11Window };
    for (const auto focusThen :
         {FocusWhileNothingActive::murmlysWindow, FocusWhileNothingActive::nowhere, FocusWhileNothingActive::usersX11Window}) {
        const bool handedOver = focusThen == FocusWhileNothingActive::murmlysWindow;
        SCOPED_TRACE(handedOver ? "the focus handed from the X11 window to Murmly's"
                     : focusThen == FocusWhileNothingActive::nowhere ? "a native window in between, the X11 focus nowhere"
                                                                      : "a native window in between, the X11 focus left behind");
        focus(usersWindow_);
        publishActive(usersWindow_);
        handled();
        ASSERT_EQ(PasteTarget::usersWindow(), std::optional<unsigned long>(usersWindow_));
        focus(handedOver ? murmlysWindow_ : focusThen == FocusWhileNothingActive::nowhere ? None : usersWindow_);
        publishActive(0);
        handled();
        if (!handedOver) focus(murmlysWindow_);
        publishActive(murmlysWindow_);
        handled();
        EXPECT_EQ(PasteTarget::usersWindow(), std::optional<unsigned long>(handedOver ? usersWindow_ : PasteTarget::nativeWindow));
    }
}

}  // namespace
