#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace whisper {

/// A fixed set of worker threads that run one parallel loop at a time. The calling thread takes
/// part in every loop, so a pool of n threads starts n - 1 workers. Workers spin briefly between
/// loops (a decoder step runs dozens of short loops) and then sleep.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    /// Runs body(begin, end, thread) over [0, count) split into at most threads() contiguous
    /// parts, each a multiple of `grain` long (except the last). Returns when all parts are done.
    void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t, int)>& body,
                     std::size_t grain = 1);

private:
    void workerLoop(int index);
    void runPart(int part);

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stopping_{false};

    const std::function<void(std::size_t, std::size_t, int)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::size_t grain_ = 1;
    int parts_ = 0;
};

}  // namespace whisper
