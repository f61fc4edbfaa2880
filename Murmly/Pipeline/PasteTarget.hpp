#pragma once

#include <QAbstractNativeEventFilter>

#include <atomic>

namespace murmly {

// The window a dictation belongs to when Murmly's own window has the keyboard focus at the paste:
// the last window outside Murmly that the desktop made active. A dictation started and stopped with
// Murmly's own button, or answered in one of its dialogs, is meant for the window the user was in
// before they turned to Murmly. Follows the window manager's _NET_ACTIVE_WINDOW on the X display
// the application uses; where there is none (no X11, no window manager that publishes it) no
// window is known.
class PasteTarget : public QAbstractNativeEventFilter {
public:
    // Starts following the active window, once per process, on the GUI thread.
    static void follow();
    // The last active window outside this process, or 0; read from any thread.
    static unsigned long lastOutside();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    PasteTarget() = default;
    void noteActiveWindow();

    unsigned long activeAtom_ = 0;
    static std::atomic<unsigned long> lastOutside_;
};

}  // namespace murmly
