#include "Platform/SoftwareUpdate/StandardUpdaterController.hpp"

namespace softwareupdate {

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, std::string currentVersion,
                                                     std::optional<std::string> feedURL, UserDriver& userDriver,
                                                     FeedReader reader)
    : updater_(std::move(currentVersion), std::move(feedURL), userDriver, reader) {
    if (startingUpdater) updater_.start();
}

}  // namespace softwareupdate
