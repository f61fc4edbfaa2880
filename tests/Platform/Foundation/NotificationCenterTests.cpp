#include "Platform/Foundation/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace foundation {
namespace {

TEST(NotificationCenterTest, DeliversToObserversOfTheNameInOrderOnThePostingThread) {
    NotificationCenter center;
    std::vector<std::string> calls;
    const auto poster = std::this_thread::get_id();
    center.addObserver("modelReady", [&](const Notification& n) {
        EXPECT_EQ(std::this_thread::get_id(), poster);
        calls.push_back("first:" + n.userInfo.value("model", ""));
    });
    center.addObserver("modelReady", [&](const Notification& n) {
        calls.push_back("second:" + std::any_cast<std::string>(n.object));
    });
    center.addObserver("other", [&](const Notification&) { calls.push_back("other"); });

    center.post(Notification{"modelReady", std::string("sender"), {{"model", "parakeet"}}});

    EXPECT_EQ(calls, (std::vector<std::string>{"first:parakeet", "second:sender"}));
}

TEST(NotificationCenterTest, RemovedObserversAreNotCalledAndMayRemoveThemselves) {
    NotificationCenter center;
    int kept = 0;
    int removed = 0;
    int selfRemoving = 0;
    center.addObserver("tick", [&](const Notification&) { ++kept; });
    auto token = center.addObserver("tick", [&](const Notification&) { ++removed; });
    NotificationCenter::ObserverToken self = 0;
    self = center.addObserver("tick", [&](const Notification&) {
        ++selfRemoving;
        center.removeObserver(self);
        center.post("tock");  // observers may post from inside a delivery
    });

    center.removeObserver(token);
    center.removeObserver(token);  // twice is harmless
    center.post("tick");
    center.post("tick");

    EXPECT_EQ(kept, 2);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(selfRemoving, 1);
}

TEST(NotificationCenterTest, RemovalWaitsForACallInProgressOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
    auto token = center.addObserver("work", [&](const Notification&) {
        entered.set_value();
        release.get_future().wait();
        finished = true;
    });
    auto posting = std::async(std::launch::async, [&] { center.post("work"); });
    entered.get_future().wait();

    auto removing = std::async(std::launch::async, [&] {
        center.removeObserver(token);
        return finished.load();
    });
    release.set_value();

    EXPECT_TRUE(removing.get());  // the observer had finished when removal returned
    posting.get();
}

// Two observers that remove each other from their calls on two threads: each removal would wait
// for the other observer's call, which waits in its own removal. Both removals must return.
TEST(NotificationCenterTest, ObserversRemovingEachOtherOnTwoThreadsBothFinish) {
    // Left to leak should the removals hang, so that the test fails rather than crashes.
    auto* center = new NotificationCenter;
    auto bothRunning = std::make_shared<std::latch>(2);
    auto finished = std::make_shared<std::atomic<int>>(0);
    auto tokens = std::make_shared<std::array<std::atomic<NotificationCenter::ObserverToken>, 2>>();
    for (int i = 0; i < 2; ++i) {
        (*tokens)[i] = center->addObserver(i == 0 ? "a" : "b", [=](const Notification&) {
            bothRunning->arrive_and_wait();
            center->removeObserver((*tokens)[1 - i]);
            ++*finished;
        });
    }
    auto posted = std::make_shared<std::atomic<int>>(0);
    for (const char* name : {"a", "b"}) {
        std::thread([=] {
            center->post(name);
            ++*posted;
        }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*posted < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(*posted, 2) << "the removals wait for each other";
    EXPECT_EQ(*finished, 2);
    center->post("a");
    center->post("b");
    EXPECT_EQ(*finished, 2);  // both are gone
    delete center;
}

TEST(NotificationCenterTest, DefaultCenterIsShared) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
}  // namespace foundation
