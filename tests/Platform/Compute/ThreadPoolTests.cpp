#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using compute::ThreadPool;

// Loops of different sizes back to back, as a decoder layer runs them: a worker that is still
// leaving one loop must never claim a chunk of the next, run a body twice or miss one, nor
// share its participant index with another running chunk.
TEST(ThreadPool, BackToBackLoopsOfDifferentSizesRunEveryIndexOnce) {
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
        pool.parallelFor(static_cast<std::int64_t>(count), 1, body);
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

// Chunks start on multiples of the grain and cover [0, count) once, for counts around the
// grain and the chunk count; nothing runs for an empty or negative count.
TEST(ThreadPool, ChunksAreMultiplesOfTheGrainAndCoverTheRangeOnce) {
    struct Case {
        std::int64_t count;
        std::int64_t grain;
    };
    const Case cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 8}, {8, 8}, {9, 8}, {100, 0}, {1000, 3}, {4096, 64}, {65537, 16}};
    ThreadPool pool(3);
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(std::max<std::int64_t>(c.count, 0)));
        std::atomic<int> misaligned{0};
        pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
            if (begin % static_cast<std::size_t>(std::max<std::int64_t>(c.grain, 1)) != 0 || end <= begin) {
                misaligned.fetch_add(1);
            }
            for (std::size_t i = begin; i < end; ++i) {
                hits[i].fetch_add(1);
            }
        });
        EXPECT_EQ(misaligned.load(), 0) << c.count << " by " << c.grain;
        for (std::size_t i = 0; i < hits.size(); ++i) {
            ASSERT_EQ(hits[i].load(), 1) << c.count << " by " << c.grain << ": index " << i;
        }
    }
}

// A body that throws, on the caller or on a worker, hands its exception to the caller instead of
// ending the process, and the pool runs the next loop in full.
TEST(ThreadPool, AnExceptionInTheBodyReachesTheCallerAndThePoolGoesOn) {
    ThreadPool pool(4);
    for (const std::size_t failing : {std::size_t{0}, std::size_t{999}}) {
        std::atomic<bool> entered{false};
        EXPECT_THROW(pool.parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) {
            entered = true;
            if (begin <= failing && failing < end) {
                throw std::runtime_error("bad chunk");
            }
        }), std::runtime_error);
        EXPECT_TRUE(entered.load());
        std::atomic<std::size_t> sum{0};
        pool.parallelFor(1000, 1, [&](std::size_t begin, std::size_t end) { sum.fetch_add(end - begin); });
        EXPECT_EQ(sum.load(), 1000u);
    }
    // Inline loops (one chunk) throw straight through as well.
    EXPECT_THROW(pool.parallelFor(1, 1, [](std::size_t, std::size_t) { throw std::logic_error("one"); }),
                 std::logic_error);
}

// A loop started inside a chunk runs inline, as the participant the outer chunk runs as, so
// per-participant scratch stays private; it does not wait for the busy workers.
TEST(ThreadPool, NestedLoopsRunInlineAsTheOuterParticipant) {
    ThreadPool pool(4);
    std::atomic<int> wrongThread{0};
    std::atomic<int> wrongParticipant{0};
    std::atomic<std::size_t> total{0};
    pool.parallelFor(64, 1, [&](std::size_t begin, std::size_t end, int outer) {
        const auto self = std::this_thread::get_id();
        for (std::size_t i = begin; i < end; ++i) {
            pool.parallelFor(100, 1, [&](std::size_t b, std::size_t e, int inner) {
                if (std::this_thread::get_id() != self) wrongThread.fetch_add(1);
                if (inner != outer) wrongParticipant.fetch_add(1);
                total.fetch_add(e - b);
            });
            // Another pool's loop inside this one runs inline too.
            compute::parallelFor(10, 1, [&](std::size_t b, std::size_t e) {
                if (std::this_thread::get_id() != self) wrongThread.fetch_add(1);
                total.fetch_add(e - b);
            });
        }
    });
    EXPECT_EQ(wrongThread.load(), 0);
    EXPECT_EQ(wrongParticipant.load(), 0);
    EXPECT_EQ(total.load(), 64u * 110u);
}

// Two threads sharing one pool: whoever finds it busy runs its loop itself, and both loops finish
// with every index once.
TEST(ThreadPool, CallersOnSeveralThreadsShareOnePool) {
    ThreadPool pool(3);
    constexpr int kRounds = 300;
    std::atomic<int> bad{0};
    auto caller = [&] {
        for (int round = 0; round < kRounds; ++round) {
            std::vector<int> hits(257, 0);
            pool.parallelFor(257, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++hits[i];
            });
            for (int h : hits) {
                if (h != 1) bad.fetch_add(1);
            }
        }
    };
    std::thread other(caller);
    caller();
    other.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(ThreadPool, ThreadCounts) {
    EXPECT_EQ(ThreadPool(1).threads(), 1);
    EXPECT_EQ(ThreadPool(3).threads(), 3);
    EXPECT_EQ(ThreadPool(0).threads(), compute::hardwareThreads());
    EXPECT_EQ(ThreadPool::shared().threads(), compute::hardwareThreads());
    EXPECT_EQ(&ThreadPool::shared(), &ThreadPool::shared());
}

// Workers spin a short while between loops, then sleep: a resident application whose pool has
// nothing to do must not burn a core. The process's CPU time over a quiet stretch stays near
// zero, both for a pool left alone after a loop and for one that never ran any.
TEST(ThreadPool, IdleWorkersSleepAfterTheirSpin) {
    const auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    // Other libraries' threads may still be busy just after the process starts (OpenBLAS spins
    // its own idle workers for a while): wait until the process is quiet before measuring.
    for (int attempt = 0; attempt < 40; ++attempt) {
        const double start = cpu();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (cpu() - start < 0.005) break;
    }
    ThreadPool used(4, std::chrono::milliseconds(2));
    ThreadPool unused(4);
    std::atomic<std::int64_t> sum{0};
    used.parallelFor(1000, 1, [&](std::size_t b, std::size_t e) { sum += static_cast<std::int64_t>(e - b); });
    EXPECT_EQ(sum.load(), 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Six spinning workers would use 1.8 s here.
    EXPECT_LT(cpu() - before, 0.05);
}
