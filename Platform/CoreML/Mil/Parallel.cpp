#include "Platform/CoreML/Mil/Parallel.hpp"

#include "Platform/Accelerate/Half.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace coreml::mil {

namespace {

thread_local bool insideParallelRegion = false;

// Made once and never destroyed (see pool()), so its workers simply wait for the next product.
class Pool {
public:
    explicit Pool(int workers) {
        for (int k = 0; k < workers; ++k) {
            threads_.emplace_back([this] { loop(); });
        }
    }

    int workers() const { return static_cast<int>(threads_.size()); }

    /// Returns false when the pool is busy with another caller.
    bool run(std::int64_t chunks, const std::function<void(std::int64_t)>& body) {
        std::unique_lock caller(callerMutex_, std::try_to_lock);
        if (!caller.owns_lock()) {
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            body_ = &body;
            chunks_ = chunks;
            next_.store(0);
            pending_ = static_cast<int>(threads_.size());
            ++generation_;
        }
        wake_.notify_all();
        work();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
        body_ = nullptr;
        return true;
    }

private:
    void work() {
        insideParallelRegion = true;
        while (true) {
            const std::int64_t c = next_.fetch_add(1);
            if (c >= chunks_) {
                break;
            }
            (*body_)(c);
        }
        insideParallelRegion = false;
    }

    void loop() {
        std::uint64_t seen = 0;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
            }
            work();
            {
                std::lock_guard lock(mutex_);
                --pending_;
            }
            done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex callerMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::int64_t)>* body_ = nullptr;
    std::int64_t chunks_ = 0;
    std::atomic<std::int64_t> next_{0};
    int pending_ = 0;
    std::uint64_t generation_ = 0;
};

// The pool lives as long as the process and is never destroyed: a model may still be loading on
// a detached thread when the process exits, and destroying the pool under it would wait forever.
Pool& pool() {
    static Pool* const instance = new Pool(threadCount() - 1);
    return *instance;
}

}  // namespace

int threadCount() {
    static const int count = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : static_cast<int>(n);
    }();
    return count;
}

void parallelFor(std::int64_t n, std::int64_t grain, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    if (n <= 0) {
        return;
    }
    grain = std::max<std::int64_t>(grain, 1);
    const int threads = threadCount();
    std::int64_t chunks = std::min<std::int64_t>((n + grain - 1) / grain, static_cast<std::int64_t>(threads) * 4);
    if (chunks <= 1 || threads <= 1 || insideParallelRegion) {
        fn(0, n);
        return;
    }
    const std::int64_t size = (n + chunks - 1) / chunks;
    chunks = (n + size - 1) / size;
    const std::function<void(std::int64_t)> body = [&](std::int64_t c) {
        const std::int64_t begin = c * size;
        fn(begin, std::min(n, begin + size));
    };
    if (!pool().run(chunks, body)) {
        fn(0, n);
    }
}

void widenHalf(const std::uint16_t* source, float* destination, std::int64_t count) {
    parallelFor(count, 1 << 16, [&](std::int64_t b, std::int64_t e) {
        accelerate::convertHalfToFloat(source + b, destination + b, static_cast<std::size_t>(e - b));
    });
}

}  // namespace coreml::mil
