#pragma once

#include <QAbstractNativeEventFilter>

#include <atomic>
#include <cstdint>

namespace murmly {

// How often another program asked this process for the contents of the X11 clipboard it owns: a
// paste reads it then (an X11 window directly, a native Wayland window through the compositor's
// bridge), so a count that grew after the paste keys were sent shows that the window pasted. Asks
// for the list of types alone (which a bridge makes as soon as the owner changes) do not count.
// Follows the X display the application uses; counts nothing without one.
class ClipboardReads : public QAbstractNativeEventFilter {
public:
    // Starts counting, once per process, on the GUI thread.
    static void follow();
    // Read from any thread.
    static std::uint64_t count() { return count_.load(); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    ClipboardReads() = default;

    unsigned long clipboard_ = 0;
    unsigned long targets_ = 0;
    unsigned long timestamp_ = 0;
    static std::atomic<std::uint64_t> count_;
};

}  // namespace murmly
