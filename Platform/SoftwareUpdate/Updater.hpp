#pragma once

#include "Platform/SoftwareUpdate/FeedReader.hpp"
#include "Platform/SoftwareUpdate/UserDriver.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace softwareupdate {

/// Checks an update feed when asked and tells the user driver what it found. It only reads the
/// feed: nothing is downloaded, installed or run. There is no schedule: a check runs only when
/// the user asks for one, so no request leaves the machine unasked.
///
/// `canCheckForUpdates` is true while the updater is started, has a feed address it may read and
/// no check is running. Safe to use from several threads; observers and the user driver are
/// called outside the lock, observers on the thread that changed the state (or on a thread
/// still delivering an earlier change, which delivers the later one too). An observer that throws
/// does not stop the others nor later changes: its failure is logged and never reaches a caller
/// of the updater.
class Updater {
public:
    using Observer = std::function<void(bool canCheckForUpdates)>;
    using ObserverToken = std::uint64_t;

    Updater(std::string currentVersion, std::optional<std::string> feedURL, UserDriver& userDriver,
            FeedReader reader = FeedReader());
    /// Stops a running check (the user driver is not called for it) and waits for it.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void start();
    bool canCheckForUpdates() const;
    bool sessionInProgress() const;
    const std::string& currentVersion() const noexcept { return currentVersion_; }

    std::optional<std::string> feedURL() const;
    /// A new feed address (or none); an address the reader refuses makes checking impossible.
    void setFeedURL(std::optional<std::string> feedURL);

    /// Starts a check on a thread of its own; does nothing while `canCheckForUpdates` is false.
    void checkForUpdates();

    ObserverToken observeCanCheckForUpdates(Observer observer);
    void removeObserver(ObserverToken token);

private:
    bool canCheckLocked() const;
    /// Call, without the lock, after changing what canCheck depends on; notifies on a change.
    /// Never throws: an observer's failure is logged.
    void publish();
    void runCheck(std::stop_token stop, std::string url);

    const std::string currentVersion_;
    UserDriver& userDriver_;
    const FeedReader reader_;

    mutable std::mutex mutex_;
    std::optional<std::string> feedURL_;
    bool started_ = false;
    bool checking_ = false;
    std::jthread worker_;

    std::mutex publishMutex_;
    bool lastPublished_ = false;  // guarded by publishMutex_
    bool delivering_ = false;     // a publisher is calling the observers; guarded by publishMutex_
    bool republish_ = false;      // the state changed meanwhile; guarded by publishMutex_

    std::mutex observersMutex_;
    std::map<ObserverToken, std::shared_ptr<Observer>> observers_;
    ObserverToken nextToken_ = 1;
};

}  // namespace softwareupdate
