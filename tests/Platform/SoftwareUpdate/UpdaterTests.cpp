// The updater's state and its observers, without any check (nothing is fetched).
#include "Platform/SoftwareUpdate/Updater.hpp"
#include "tests/support/LogCapture.hpp"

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

// The caller of a change may be a slot of the user interface: an observer's failure is logged
// and never thrown to it.
TEST(UpdaterTests, AnObserverThatThrowsStopsNeitherTheOthersNorLaterChanges) {
    const testsupport::LogCapture log;
    SilentDriver driver;
    Updater updater("1.0", std::nullopt, driver);
    updater.start();
    bool throws = true;
    std::vector<bool> heard;
    updater.observeCanCheckForUpdates([&](bool) {
        if (std::exchange(throws, false)) throw std::runtime_error("observer failed");
    });
    updater.observeCanCheckForUpdates([&](bool value) { heard.push_back(value); });
    EXPECT_NO_THROW(updater.setFeedURL("https://updates.example.org/feed"));
    updater.setFeedURL(std::nullopt);
    updater.setFeedURL("https://updates.example.org/feed");
    const std::vector<std::string> logged = log.messages("Updater");
    EXPECT_EQ(heard, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(logged, std::vector<std::string>{"An observer of the update check failed: observer failed"});
}

}  // namespace
}  // namespace softwareupdate
