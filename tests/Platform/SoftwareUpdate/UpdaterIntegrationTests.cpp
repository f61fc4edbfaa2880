// The updater against a feed served on 127.0.0.1.
#include "Platform/SoftwareUpdate/StandardUpdaterController.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace softwareupdate {
namespace {

using namespace std::chrono_literals;

/// Records what the user would be shown and lets a test wait for it.
class RecordingDriver : public UserDriver {
public:
    struct Shown {
        std::string what;  // "found", "upToDate" or "error"
        std::optional<UpdateItem> item;
        std::optional<UpdateError::Kind> error;
    };

    void showUpdateFound(const UpdateItem& item, const std::string&) override { record({"found", item, {}}); }
    void showUpToDate(const UpdateItem& item, const std::string&) override { record({"upToDate", item, {}}); }
    void showUpdateError(const UpdateError& error) override { record({"error", {}, error.kind()}); }

    std::optional<Shown> waitForNext() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 20s, [&] { return shown_.size() > taken_; })) return std::nullopt;
        return shown_[taken_++];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return shown_.size();
    }
    bool waitForCount(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return shown_.size() >= count; });
    }

private:
    void record(Shown shown) {
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(std::move(shown));
        }
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Shown> shown_;
    std::size_t taken_ = 0;
};

class UpdaterIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        server_.http().Get("/feed", [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.status = status_;
            response.set_content(body_, "application/json");
        });
        server_.http().Get("/moved", [this](const httplib::Request&, httplib::Response& response) {
            response.set_redirect(server_.url("/feed"));
        });
        // Answers only once the test opens the gate, so that a test can order the answer after
        // something else.
        server_.http().Get("/gated", [this](const httplib::Request&, httplib::Response& response) {
            std::unique_lock lock(mutex_);
            gateOpened_.wait_for(lock, 20s, [this] { return gateOpen_; });
            response.status = status_;
            response.set_content(body_, "application/json");
        });
        server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            server_.waitUnlessStopping(30s);
            response.set_content(R"({"version":"9.0"})", "application/json");
        });
        server_.start();
    }

    void serve(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

    void setGate(bool open) {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = open;
        }
        gateOpened_.notify_all();
    }

    murmly::test::LoopbackServer server_;
    RecordingDriver driver_;
    std::mutex mutex_;
    std::condition_variable gateOpened_;
    bool gateOpen_ = false;
    int status_ = 200;
    std::string body_;
};

TEST_F(UpdaterIntegrationTests, ShowsWhatTheFeedAnnounces) {
    struct Case {
        int status;
        std::string body;
        std::string shown;
        std::optional<UpdateError::Kind> error;
    };
    const std::vector<Case> cases = {
        {200, R"({"version":"1.0.1","title":"Murmly 1.0.1"})", "found", {}},
        {200, R"({"version":"1.0.0"})", "upToDate", {}},
        {200, R"({"version":"0.9.9"})", "upToDate", {}},
        {200, R"({"version":"1.0.0-beta"})", "upToDate", {}},
        {404, "not here", "error", UpdateError::Kind::badStatus},
        {500, R"({"version":"2.0"})", "error", UpdateError::Kind::badStatus},
        {200, "<html>moved</html>", "error", UpdateError::Kind::invalidFeed},
        {200, std::string(FeedReader::maximumFeedSize + 1, ' '), "error", UpdateError::Kind::feedTooLarge},
    };
    StandardUpdaterController controller(true, "1.0.0", server_.url("/feed"), driver_);
    for (const auto& c : cases) {
        serve(c.status, c.body);
        ASSERT_TRUE(controller.updater().canCheckForUpdates()) << c.body.substr(0, 40);
        controller.checkForUpdates();
        auto shown = driver_.waitForNext();
        ASSERT_TRUE(shown) << "nothing shown for " << c.body.substr(0, 40);
        EXPECT_EQ(shown->what, c.shown) << c.body.substr(0, 40);
        EXPECT_EQ(shown->error, c.error) << c.body.substr(0, 40);
        if (c.shown == "found") {
            EXPECT_EQ(shown->item->title, "Murmly 1.0.1");
        }
    }
    // One request per check, nothing else fetched.
    EXPECT_EQ(server_.requests().size(), cases.size());
}

TEST_F(UpdaterIntegrationTests, ARedirectToPlainHttpIsNotFollowed) {
    serve(200, R"({"version":"9.0"})");
    StandardUpdaterController controller(true, "1.0.0", server_.url("/moved"), driver_);
    controller.checkForUpdates();
    auto shown = driver_.waitForNext();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->error, UpdateError::Kind::unreachable);
    EXPECT_EQ(server_.requests().size(), 1u);  // /feed was never asked
}

TEST_F(UpdaterIntegrationTests, CanCheckOnlyWhenStartedWithAnAllowedFeedAndIdle) {
    serve(200, R"({"version":"1.0"})");
    StandardUpdaterController notStarted(false, "1.0", server_.url("/feed"), driver_);
    EXPECT_FALSE(notStarted.updater().canCheckForUpdates());
    notStarted.checkForUpdates();  // ignored

    StandardUpdaterController noFeed(true, "1.0", std::nullopt, driver_);
    EXPECT_FALSE(noFeed.updater().canCheckForUpdates());
    noFeed.updater().setFeedURL("http://example.org/feed");  // plain http off this machine
    EXPECT_FALSE(noFeed.updater().canCheckForUpdates());
    noFeed.checkForUpdates();

    std::vector<bool> published;
    std::mutex publishedMutex;
    noFeed.updater().observeCanCheckForUpdates([&](bool value) {
        std::lock_guard lock(publishedMutex);
        published.push_back(value);
    });
    noFeed.updater().setFeedURL(server_.url("/feed"));
    EXPECT_TRUE(noFeed.updater().canCheckForUpdates());
    noFeed.checkForUpdates();
    ASSERT_TRUE(driver_.waitForNext());
    EXPECT_TRUE(noFeed.updater().canCheckForUpdates());
    std::lock_guard lock(publishedMutex);
    // Enabled by the address, disabled while the check ran, enabled again after it.
    EXPECT_EQ(published, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(driver_.count(), 1u);
}

// At the end of a check the state changes on the check's thread, where no caller can be handed an
// observer's failure: the process goes on, the failure is logged and the user is still told.
TEST_F(UpdaterIntegrationTests, AnObserverThatThrowsAtTheEndOfACheckIsLoggedAndTheCheckStillReports) {
    const testsupport::LogCapture log;
    serve(200, R"({"version":"2.0"})");
    StandardUpdaterController controller(true, "1.0", server_.url("/feed"), driver_);
    controller.updater().observeCanCheckForUpdates([](bool canCheck) {
        if (canCheck) throw std::runtime_error("observer failed");
    });
    for (int check = 0; check < 2; ++check) {
        controller.checkForUpdates();
        const auto shown = driver_.waitForNext();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->what, "found");
    }
    const std::vector<std::string> logged = log.messages("Updater");
    EXPECT_EQ(logged, std::vector<std::string>(2, "An observer of the update check failed: observer failed"));
}

// The check ends while the start of it is still being delivered (a slow observer, a loaded
// machine): the thread that started it then delivers the end too, and an observer's failure
// there is logged like any other, not thrown to whoever asked for the check (in the app, a slot of
// the user interface).
TEST_F(UpdaterIntegrationTests, AnObserverThatThrowsAtTheEndOfACheckNeverReachesTheCallerWhateverTheOrder) {
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string logged;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("observer failed"); },
         "An observer of the update check failed: observer failed"},
        {"an exception of another type", [] { throw 7; },
         "An observer of the update check failed: an exception of an unknown type"},
    };
    serve(200, R"({"version":"2.0"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const testsupport::LogCapture log;
        RecordingDriver driver;
        setGate(false);
        StandardUpdaterController controller(true, "1.0", server_.url("/gated"), driver);
        // Told that the check began, the observer lets the feed answer and returns only once the
        // check has ended and been shown; told that it ended, it fails.
        controller.updater().observeCanCheckForUpdates([&](bool canCheck) {
            if (canCheck) c.fail();
            setGate(true);
            driver.waitForCount(1);
        });
        EXPECT_NO_THROW(controller.checkForUpdates());
        const auto shown = driver.waitForNext();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->what, "found");
        EXPECT_TRUE(controller.updater().canCheckForUpdates());
        const std::vector<std::string> logged = log.messages("Updater");
        EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    }
}

TEST_F(UpdaterIntegrationTests, GoingAwayStopsARunningCheckWithoutShowingIt) {
    {
        StandardUpdaterController controller(true, "1.0", server_.url("/stall"), driver_);
        controller.checkForUpdates();
        EXPECT_FALSE(controller.updater().canCheckForUpdates());
        controller.checkForUpdates();  // a second request while one runs is ignored
        ASSERT_TRUE(server_.waitForRequests(1));
    }
    EXPECT_EQ(driver_.count(), 0u);
    EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace softwareupdate
