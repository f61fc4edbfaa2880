#include "Platform/LanguageModel/ThreadPool.hpp"

#include <algorithm>

namespace languagemodel {

ThreadPool::ThreadPool(std::size_t threadCount) {
    if (threadCount == 0) threadCount = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < threadCount; ++i) workers_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

// Takes chunks until the loop is exhausted.
void ThreadPool::work() {
    for (;;) {
        std::size_t begin;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= count_) return;
            begin = next_;
            next_ = std::min(count_, next_ + chunk_);
        }
        (*body_)(begin, std::min(count_, begin + chunk_));
    }
}

void ThreadPool::run() {
    std::size_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            ++busy_;
        }
        work();
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        done_.notify_all();
    }
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             const std::function<void(std::size_t, std::size_t)>& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    if (workers_.empty() || count <= grain) {
        body(0, count);
        return;
    }
    std::lock_guard loop(loopMutex_);
    {
        std::lock_guard lock(mutex_);
        body_ = &body;
        count_ = count;
        // About four pieces per thread evens out uneven progress without much locking.
        chunk_ = std::max(grain, (count + size() * 4 - 1) / (size() * 4));
        next_ = 0;
        ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0 && next_ >= count_; });
    body_ = nullptr;
}

}  // namespace languagemodel
