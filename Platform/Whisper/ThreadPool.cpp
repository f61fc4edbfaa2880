#include "Platform/Whisper/ThreadPool.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WHISPER_PAUSE() _mm_pause()
#else
#define WHISPER_PAUSE() ((void)0)
#endif

namespace whisper {

namespace {
// About 50 microseconds of spinning before a worker sleeps.
constexpr int kSpinIterations = 20000;
}

ThreadPool::ThreadPool(int threads) {
    const int workers = std::max(1, threads) - 1;
    workers_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] { workerLoop(i + 1); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void ThreadPool::runPart(int part) {
    if (part >= parts_) {
        return;
    }
    const std::size_t blocks = (count_ + grain_ - 1) / grain_;
    const std::size_t first = blocks * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts_);
    const std::size_t last = blocks * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts_);
    const std::size_t begin = std::min(count_, first * grain_);
    const std::size_t end = std::min(count_, last * grain_);
    if (begin < end) {
        (*body_)(begin, end, part);
    }
}

void ThreadPool::parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t, int)>& body,
                             std::size_t grain) {
    if (count == 0) {
        return;
    }
    grain = std::max<std::size_t>(1, grain);
    const std::size_t blocks = (count + grain - 1) / grain;
    const int parts = static_cast<int>(std::min<std::size_t>(blocks, static_cast<std::size_t>(threads())));
    if (parts <= 1) {
        body(0, count, 0);
        return;
    }
    body_ = &body;
    count_ = count;
    grain_ = grain;
    parts_ = parts;
    pending_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    runPart(0);
    while (pending_.load(std::memory_order_acquire) != 0) {
        WHISPER_PAUSE();
    }
    body_ = nullptr;
}

void ThreadPool::workerLoop(int index) {
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t current = generation_.load(std::memory_order_acquire);
        for (int spin = 0; current == seen && spin < kSpinIterations; ++spin) {
            WHISPER_PAUSE();
            current = generation_.load(std::memory_order_acquire);
        }
        if (current == seen) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != seen; });
            current = generation_.load(std::memory_order_acquire);
        }
        seen = current;
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        runPart(index);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

}  // namespace whisper
