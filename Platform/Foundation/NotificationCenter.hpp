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
    /// again (an observer may remove itself from inside its own call).
    void removeObserver(ObserverToken token);

    void post(const Notification& notification) const;
    void post(const std::string& name, nlohmann::json userInfo = nullptr) const;

private:
    struct Entry {
        std::string name;
        Observer observer;
        // Calls in progress, by thread; no lock is held while the observer runs.
        std::mutex calling;
        std::condition_variable finished;
        std::multiset<std::thread::id> callers;
        bool removed = false;
    };

    mutable std::mutex mutex_;
    std::map<ObserverToken, std::shared_ptr<Entry>> entries_;  // ordered by token, so by addition
    ObserverToken nextToken_ = 1;
};

}  // namespace foundation
