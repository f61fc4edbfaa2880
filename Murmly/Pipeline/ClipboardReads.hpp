#pragma once

#include <QAbstractNativeEventFilter>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct _XDisplay;

namespace murmly {

// The requests other programs made for the contents of the X11 clipboard or primary selection
// this process owns, and which X client made each: a paste reads them (an X11 window directly, a
// native Wayland window through the compositor's bridge), and so does a clipboard manager, keys or
// none. A request names the window it wants the data on; the X server hands out window ids by
// client, so the id tells whose window that is: the asking program's own, as every clipboard
// program asks (the server does not check it, so a program bent on it could name another's).
// Asks for the list of types alone (which a bridge makes as soon as the owner changes) do not
// count. Also counts the times another program took the clipboard (or the primary selection) from
// this one. Follows the X display the application uses; counts nothing without one.
class ClipboardReads : public QAbstractNativeEventFilter {
public:
    struct Read {
        std::chrono::steady_clock::time_point at;
        unsigned long client = 0;  // clientOf the window the data was asked onto
        // The process of that client (X11ClientProcess), asked while it waits for the data: a
        // reader gone by the time a paste looks is known still. 0 when not known.
        long process = 0;
    };
    // The most recent reads kept; older ones are forgotten.
    static constexpr std::size_t keptReads = 1024;

    // Starts counting, once per process, on the GUI thread.
    static void follow();
    // Read from any thread.
    static std::uint64_t count() { return count_.load(); }
    static std::uint64_t ownerChanges() { return ownerChanges_.load(); }
    // The same for the primary selection (xterm's Shift+Insert pastes it).
    static std::uint64_t primaryOwnerChanges() { return primaryOwnerChanges_.load(); }
    // The reads from the one numbered `from` (an earlier count()) on, as far as they are kept.
    static std::vector<Read> since(std::uint64_t from);
    // The X client that made a resource (a window) of the display followed: its id without the
    // bits a client chooses. 0 while nothing is followed.
    static unsigned long clientOf(unsigned long resource);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    ClipboardReads() = default;

    _XDisplay* display_ = nullptr;
    unsigned long clipboard_ = 0;
    unsigned long primary_ = 0;
    unsigned long targets_ = 0;
    unsigned long timestamp_ = 0;
    static std::atomic<std::uint64_t> count_;
    static std::atomic<std::uint64_t> ownerChanges_;
    static std::atomic<std::uint64_t> primaryOwnerChanges_;
    static std::atomic<unsigned long> clientMask_;
    static std::mutex readsMutex_;
    static std::deque<Read> reads_;  // the last keptReads, the newest at the back
};

}  // namespace murmly
