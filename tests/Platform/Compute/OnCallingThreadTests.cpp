// Work run on the calling thread alone: the loops it starts on the shared pool (and on a pool of
// its own) stay on that thread, and the pool still splits loops outside it.

#include "Platform/Compute/OnCallingThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace compute {
namespace {

TEST(OnCallingThread, LoopsStartedInsideRunOnTheCallerAndErrorsReachIt) {
    ThreadPool pool(4);
    const auto caller = std::this_thread::get_id();
    // A loop slow enough per chunk that the workers would take part if they were asked.
    const auto threadsOf = [&](ThreadPool& p) {
        std::mutex mutex;
        std::set<std::thread::id> seen;
        std::atomic<long> sum{0};
        p.parallelFor(64, 1, [&](std::size_t begin, std::size_t end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            for (std::size_t k = begin; k < end; ++k) sum += static_cast<long>(k);
            std::lock_guard lock(mutex);
            seen.insert(std::this_thread::get_id());
        });
        EXPECT_EQ(sum.load(), 64 * 63 / 2);
        return seen;
    };
    onCallingThread([&] {
        EXPECT_EQ(threadsOf(ThreadPool::shared()), std::set<std::thread::id>{caller});
        EXPECT_EQ(threadsOf(pool), std::set<std::thread::id>{caller});
    });
    EXPECT_GT(threadsOf(pool).size(), 1u);  // outside, the workers take part again

    EXPECT_THROW(onCallingThread([] { throw std::runtime_error("failed step"); }), std::runtime_error);
    int runs = 0;
    onCallingThread([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace compute
