#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace languagemodel {

/// A fixed set of worker threads for data-parallel loops. One loop runs at a time; the calling
/// thread takes part in it.
class ThreadPool {
public:
    /// `threadCount` 0 means one per hardware thread.
    explicit ThreadPool(std::size_t threadCount = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t size() const { return workers_.size() + 1; }

    /// Calls body(begin, end) on disjoint ranges covering [0, count), in pieces of at least `grain`.
    void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body);

private:
    void run();
    void work();

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::mutex loopMutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t, std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    std::size_t chunk_ = 0;
    std::size_t next_ = 0;
    std::size_t busy_ = 0;
    std::size_t generation_ = 0;
    bool stopping_ = false;
};

}  // namespace languagemodel
