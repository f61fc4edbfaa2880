#pragma once

#include <QAbstractNativeEventFilter>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace murmly {

// How often other programs asked this process for the contents of the X11 clipboard or primary
// selection it owns: a paste reads them then (an X11 window directly, a native Wayland window
// through the compositor's bridge), so a count that grew after the paste keys were sent shows that
// the window pasted; a clipboard manager reads them too, keys or none. Asks for the list of types
// alone (which a bridge makes as soon as the owner changes) do not count. Also counts the times
// another program took the clipboard from this one. Follows the X display the application uses;
// counts nothing without one.
class ClipboardReads : public QAbstractNativeEventFilter {
public:
    // Starts counting, once per process, on the GUI thread.
    static void follow();
    // Read from any thread.
    static std::uint64_t count() { return count_.load(); }
    static std::uint64_t ownerChanges() { return ownerChanges_.load(); }

    // This process has just set the clipboard (called on the GUI thread): readsWithin counts from
    // here.
    static void noteSet();
    // How many reads came within `window` of the last noteSet.
    static int readsWithin(std::chrono::milliseconds window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    ClipboardReads() = default;

    unsigned long clipboard_ = 0;
    unsigned long primary_ = 0;
    unsigned long targets_ = 0;
    unsigned long timestamp_ = 0;
    static std::atomic<std::uint64_t> count_;
    static std::atomic<std::uint64_t> ownerChanges_;
    static std::mutex setMutex_;
    static std::chrono::steady_clock::time_point setAt_;
    static std::vector<std::chrono::steady_clock::duration> readsSinceSet_;
};

}  // namespace murmly
