#pragma once

#include <QAbstractNativeEventFilter>

#include <atomic>
#include <optional>

namespace murmly {

// The window a dictation belongs to when Murmly's own window has the keyboard focus at the paste:
// the last window outside Murmly that the desktop made active. A dictation started and stopped with
// Murmly's own button, or answered in one of its dialogs, is meant for the window the user was in
// before they turned to Murmly. Follows the window manager's _NET_ACTIVE_WINDOW on the X display
// the application uses; where there is none (no X11, no window manager that publishes it) no
// window is known. In a Wayland session the X11 window manager names no window while a native
// Wayland window is active: that is the user's window then, not the X11 window active before it.
// It also names none for a moment while it hands the focus from an X11 window to Murmly's (KWin
// does when the old window's focus-out comes before the new one's focus-in); the X11 focus is
// already in Murmly's window then, and the window before still counts. Where a native window is
// active, the X11 focus is nowhere or still in the X11 window the user left.
class PasteTarget : public QAbstractNativeEventFilter {
public:
    // What usersWindow() gives for a native Wayland window.
    static constexpr unsigned long nativeWindow = 0;

    // Starts following the active window, once per process, on the GUI thread.
    static void follow();
    // The last active window outside this process: an X11 window, or nativeWindow; nothing when
    // none is known. Read from any thread.
    static std::optional<unsigned long> usersWindow();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    PasteTarget() = default;
    void noteActiveWindow();

    unsigned long activeAtom_ = 0;
    bool waylandSession_ = false;
    // The window, or -1 while none is known.
    static std::atomic<long long> usersWindow_;
};

}  // namespace murmly
