#pragma once

#include "Platform/SoftwareUpdate/Updater.hpp"

#include <optional>
#include <string>

namespace softwareupdate {

/// The updater together with the user driver that shows its results: what an application
/// creates once and keeps. `checkForUpdates` is the action behind a "Check for Updates" item.
class StandardUpdaterController {
public:
    StandardUpdaterController(bool startingUpdater, std::string currentVersion, std::optional<std::string> feedURL,
                              UserDriver& userDriver, FeedReader reader = FeedReader());

    Updater& updater() noexcept { return updater_; }
    const Updater& updater() const noexcept { return updater_; }
    void startUpdater() { updater_.start(); }
    /// Starts a check whose outcome the user driver shows; ignored while one is running.
    void checkForUpdates() { updater_.checkForUpdates(); }

private:
    Updater updater_;
};

}  // namespace softwareupdate
