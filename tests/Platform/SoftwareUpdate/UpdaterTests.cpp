// The updater's state and its observers, without any check (nothing is fetched).
#include "Platform/SoftwareUpdate/Updater.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace softwareupdate {
namespace {

class SilentDriver : public UserDriver {
public:
    void showUpdateFound(const UpdateItem&, const std::string&) override {}
    void showUpToDate(const UpdateItem&, const std::string&) override {}
    void showUpdateError(const UpdateError&) override {}
};

TEST(UpdaterTests, AnObserverThatThrowsStopsNeitherTheOthersNorLaterChanges) {
    SilentDriver driver;
    Updater updater("1.0", std::nullopt, driver);
    updater.start();
    bool throws = true;
    std::vector<bool> heard;
    updater.observeCanCheckForUpdates([&](bool) {
        if (std::exchange(throws, false)) throw std::runtime_error("observer failed");
    });
    updater.observeCanCheckForUpdates([&](bool value) { heard.push_back(value); });
    EXPECT_THROW(updater.setFeedURL("https://updates.example.org/feed"), std::runtime_error);
    updater.setFeedURL(std::nullopt);
    updater.setFeedURL("https://updates.example.org/feed");
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace softwareupdate
