#include "Platform/Whisper/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <vector>

using whisper::ThreadPool;

// Loops of different sizes back to back, as a decoder layer runs them: a worker that is still
// leaving one loop must never claim a chunk of the next, run a body twice or miss one, nor
// share its participant index with another running chunk.
TEST(WhisperThreadPool, BackToBackLoopsOfDifferentSizesRunEveryIndexOnce) {
    constexpr int kThreads = 4;
    constexpr int kLoops = 10000;
    constexpr std::array<std::size_t, 4> kCounts{2, 61, 3, 200};
    ThreadPool pool(kThreads);
    std::vector<std::atomic<int>> hits(200);
    std::array<std::atomic<int>, kThreads> busy{};
    std::atomic<int> wrongLoop{0};
    std::atomic<int> sharedParticipant{0};
    int bad = 0;
    for (int loop = 0; loop < kLoops && bad == 0; ++loop) {
        const std::size_t count = kCounts[static_cast<std::size_t>(loop) % kCounts.size()];
        for (std::size_t i = 0; i < count; ++i) {
            hits[i].store(0, std::memory_order_relaxed);
        }
        // A new function object each time, gone when the loop returns.
        const std::function<void(std::size_t, std::size_t, int)> body = [&, count](std::size_t begin,
                                                                                        std::size_t end, int who) {
            if (busy[static_cast<std::size_t>(who)].exchange(1) != 0) {
                sharedParticipant.fetch_add(1);
            }
            if (end > count) {
                wrongLoop.fetch_add(1);
                end = count;
            }
            for (std::size_t i = begin; i < end; ++i) {
                hits[i].fetch_add(1, std::memory_order_relaxed);
            }
            busy[static_cast<std::size_t>(who)].store(0);
        };
        pool.parallelFor(count, body);
        for (std::size_t i = 0; i < count; ++i) {
            if (hits[i].load(std::memory_order_relaxed) != 1) {
                ADD_FAILURE() << "loop " << loop << " of " << count << ": index " << i << " ran "
                              << hits[i].load() << " times";
                ++bad;
            }
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(wrongLoop.load(), 0);
    EXPECT_EQ(sharedParticipant.load(), 0);
}
