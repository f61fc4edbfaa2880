#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <string>

namespace foundation {

struct Notification {
    std::string name;
    /// The sender or any value the poster attaches.
    std::any object;
    nlohmann::json userInfo;
};

/// An in-process notification centre. Observers are called synchronously on the posting
/// thread, in the order they were added; a user interface that needs another thread hops
/// there itself. Safe to use from several threads.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using ObserverToken = std::uint64_t;

    /// The process's shared centre.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// Calls `observer` for every notification posted with this name.
    ObserverToken addObserver(const std::string& name, Observer observer);

    /// Stops the observer. Once this returns the observer is not running and will not be called
    /// again (an observer may remove itself from inside its own call). The one exception is a
    /// wait that could never end: observers that remove each other from their calls on two
    /// threads (each would wait for the other); there the removal returns at once, and the
    /// observer removed finishes its call after it.
    void removeObserver(ObserverToken token);

    void post(const Notification& notification) const;
    void post(const std::string& name, nlohmann::json userInfo = nullptr) const;

private:
    struct Entry {
        std::string name;
        Observer observer;
        // Calls in progress, by thread, and whether it is removed; guarded by calling_. No lock
        // is held while the observer runs.
        std::multiset<std::thread::id> callers;
        bool removed = false;
    };

    /// Whether a removal on `self` waiting for the calls of `entry` would wait for itself: a
    /// thread calling `entry` waits, through other removals, for an entry `self` is calling.
    bool waitWouldNeverEnd(const Entry& entry, std::thread::id self) const;

    // One lock for the calls of all entries, so that removals can see who waits for whom.
    mutable std::mutex calling_;
    mutable std::condition_variable finished_;
    // The entry each removing thread waits for; guarded by calling_.
    std::map<std::thread::id, const Entry*> waiting_;

    mutable std::mutex mutex_;
    std::map<ObserverToken, std::shared_ptr<Entry>> entries_;  // ordered by token, so by addition
    ObserverToken nextToken_ = 1;
};

}  // namespace foundation
