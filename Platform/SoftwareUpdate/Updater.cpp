#include "Platform/SoftwareUpdate/Updater.hpp"

#include "Platform/SoftwareUpdate/UpdateFeed.hpp"
#include "Platform/SoftwareUpdate/Version.hpp"
#include "Platform/Foundation/LogSink.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace softwareupdate {
namespace {

void logObserverFailure(const std::string& what) {
    foundation::LogSink::write(foundation::LogSink::Type::error, "com.murmly.app", "Updater",
                               "An observer of the update check failed: " + what);
}

}  // namespace

Updater::Updater(std::string currentVersion, std::optional<std::string> feedURL, UserDriver& userDriver,
                 FeedReader reader)
    : currentVersion_(std::move(currentVersion)), userDriver_(userDriver), reader_(reader),
      feedURL_(std::move(feedURL)) {}

Updater::~Updater() {
    std::jthread worker;
    {
        std::lock_guard lock(mutex_);
        worker = std::move(worker_);
    }
    // jthread's destructor requests the stop and joins.
}

void Updater::start() {
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    publish();
}

bool Updater::canCheckLocked() const {
    return started_ && !checking_ && feedURL_ && FeedReader::isAllowedURL(*feedURL_);
}

bool Updater::canCheckForUpdates() const {
    std::lock_guard lock(mutex_);
    return canCheckLocked();
}

bool Updater::sessionInProgress() const {
    std::lock_guard lock(mutex_);
    return checking_;
}

std::optional<std::string> Updater::feedURL() const {
    std::lock_guard lock(mutex_);
    return feedURL_;
}

void Updater::setFeedURL(std::optional<std::string> feedURL) {
    {
        std::lock_guard lock(mutex_);
        feedURL_ = std::move(feedURL);
    }
    publish();
}

void Updater::publish() {
    // One publisher delivers at a time, without a lock held while the observers run; a change
    // meanwhile is delivered by that publisher afterwards, reading the state afresh, so observers
    // never end on a stale value when two threads change the state.
    {
        std::lock_guard publishing(publishMutex_);
        if (delivering_) {
            republish_ = true;
            return;
        }
        delivering_ = true;
    }
    // An observer that throws keeps neither the others nor later changes from being delivered.
    // Its failure is logged here, never thrown: the caller may be a slot of the user interface,
    // and a publisher also delivers what other threads changed meanwhile (the end of a check).
    for (;;) {
        std::optional<bool> changed;
        {
            std::lock_guard publishing(publishMutex_);
            republish_ = false;
            const bool value = canCheckForUpdates();
            if (value != lastPublished_) changed = lastPublished_ = value;
        }
        if (changed) {
            std::vector<std::shared_ptr<Observer>> observers;
            {
                std::lock_guard guard(observersMutex_);
                for (const auto& [token, observer] : observers_) observers.push_back(observer);
            }
            for (const auto& observer : observers) {
                try {
                    (*observer)(*changed);
                } catch (const std::exception& error) {
                    logObserverFailure(error.what());
                } catch (...) {
                    logObserverFailure("an exception of an unknown type");
                }
            }
        }
        std::lock_guard publishing(publishMutex_);
        if (!republish_) {
            delivering_ = false;
            break;
        }
    }
}

void Updater::checkForUpdates() {
    std::unique_lock lock(mutex_);
    if (!canCheckLocked()) return;
    checking_ = true;
    // The previous check has finished (checking_ was false); its thread only has to be joined.
    std::jthread previous = std::move(worker_);
    worker_ = std::jthread([this, url = *feedURL_](std::stop_token stop) { runCheck(stop, url); });
    lock.unlock();
    if (previous.joinable()) previous.join();
    publish();
}

void Updater::runCheck(std::stop_token stop, std::string url) {
    std::optional<UpdateItem> item;
    std::optional<UpdateError> failure;
    try {
        item = UpdateFeed::parse(reader_.fetch(url, stop));
    } catch (const UpdateError& error) {
        failure = error;
    }
    {
        std::lock_guard lock(mutex_);
        checking_ = false;
    }
    // An observer's failure is logged where it happens; the user driver is still told the outcome.
    publish();
    if (stop.stop_requested()) return;
    if (failure) {
        userDriver_.showUpdateError(*failure);
        return;
    }
    // Both parse: the feed's version was checked, and an unparsable running version counts as
    // older than anything, so that a broken build still learns of a release.
    auto offered = Version::parse(item->version);
    auto running = Version::parse(currentVersion_);
    if (!running || *offered > *running) {
        userDriver_.showUpdateFound(*item, currentVersion_);
    } else {
        userDriver_.showUpToDate(*item, currentVersion_);
    }
}

Updater::ObserverToken Updater::observeCanCheckForUpdates(Observer observer) {
    std::lock_guard lock(observersMutex_);
    ObserverToken token = nextToken_++;
    observers_[token] = std::make_shared<Observer>(std::move(observer));
    return token;
}

void Updater::removeObserver(ObserverToken token) {
    std::lock_guard lock(observersMutex_);
    observers_.erase(token);
}

}  // namespace softwareupdate
