#include "Platform/Compute/ThreadPool.hpp"

#include <sched.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMPUTE_PAUSE() _mm_pause()
#else
#define COMPUTE_PAUSE() ((void)0)
#endif

namespace compute {

namespace {

// A caller spins this many pauses for chunks still running elsewhere before it sleeps.
constexpr int kSpinIterations = 1000;
// Chunks per participant: enough to even out uneven progress, few enough to keep chunks large.
constexpr std::size_t kChunksPerThread = 4;

// The pool and participant whose chunk this thread is running, if any. A loop started from
// inside a chunk runs inline: handing it to the workers would wait for threads that may be
// waiting for this one.
struct Inside {
    const ThreadPool* pool = nullptr;
    int participant = 0;
};
thread_local Inside inside;

class Entering {
public:
    Entering(const ThreadPool* pool, int participant) : saved_(inside) { inside = {pool, participant}; }
    ~Entering() { inside = saved_; }
    Entering(const Entering&) = delete;
    Entering& operator=(const Entering&) = delete;

private:
    Inside saved_;
};

}  // namespace

int hardwareThreads() {
    // The cores this process may run on, not the machine's: under taskset or a container's CPU set
    // a pool sized to every core would put several threads on each allowed one.
    static const int count = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
            const int n = CPU_COUNT(&allowed);
            if (n > 0) {
                return n;
            }
        }
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : static_cast<int>(n);
    }();
    return count;
}

ThreadPool::ThreadPool(int threads, std::chrono::microseconds spin) : spin_(spin) {
    const int workers = (threads <= 0 ? hardwareThreads() : threads) - 1;
    workers_.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
        workers_.emplace_back([this, i] { workerLoop(i + 1); });
    }
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
        published_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool* const instance = new ThreadPool(hardwareThreads());
    return *instance;
}

void ThreadPool::work(std::uint32_t generation, int participant) {
    std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<std::uint32_t>(cursor >> 32) != generation) {
            return;
        }
        const std::uint64_t chunk = cursor & 0xffffffffu;
        // Loaded after a cursor of `generation`, so it holds that loop's count or a later loop's.
        const std::uint64_t limit = limit_.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(limit >> 32) != generation || chunk >= (limit & 0xffffffffu)) {
            return;
        }
        if (!cursor_.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        // Claimed: the loop cannot end before this chunk does, so these are still its values.
        if (!failed_.load(std::memory_order_relaxed)) {
            const std::size_t size = chunk_.load(std::memory_order_relaxed);
            const std::size_t begin = static_cast<std::size_t>(chunk) * size;
            const std::size_t end = std::min(count_.load(std::memory_order_relaxed), begin + size);
            try {
                call_.load(std::memory_order_relaxed)(body_.load(std::memory_order_relaxed), begin, end, participant);
            } catch (...) {
                std::lock_guard lock(failureMutex_);
                if (!failure_) {
                    failure_ = std::current_exception();
                }
                failed_.store(true, std::memory_order_relaxed);
            }
        }
        // The last chunk wakes a caller that stopped spinning (no system call when none sleeps).
        if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == (limit & 0xffffffffu)) {
            finished_.notify_all();
        }
        cursor = cursor_.load(std::memory_order_acquire);
    }
}

void ThreadPool::run(std::int64_t count, std::int64_t grain, Call call, void* body) {
    if (count <= 0) {
        return;
    }
    const auto total = static_cast<std::size_t>(count);
    const auto step = static_cast<std::size_t>(std::max<std::int64_t>(1, grain));
    if (inside.pool != nullptr) {
        // Nested: the chunks run here, as the participant this thread already is for this pool.
        call(body, 0, total, inside.pool == this ? inside.participant : 0);
        return;
    }
    const std::size_t blocks = (total + step - 1) / step;
    std::unique_lock caller(callerMutex_, std::defer_lock);
    if (workers_.empty() || blocks == 1 || !caller.try_lock()) {
        Entering entering(this, 0);
        call(body, 0, total, 0);
        return;
    }
    const std::size_t wanted = static_cast<std::size_t>(threads()) * kChunksPerThread;
    const std::size_t blocksPerChunk = std::max<std::size_t>(1, (blocks + wanted - 1) / wanted);
    const std::size_t chunk = blocksPerChunk * step;
    const std::size_t chunks = (total + chunk - 1) / chunk;
    call_.store(call, std::memory_order_relaxed);
    body_.store(body, std::memory_order_relaxed);
    count_.store(total, std::memory_order_relaxed);
    chunk_.store(chunk, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    const std::uint32_t generation = published_.load(std::memory_order_relaxed) + 1;
    // Before the cursor: whoever sees the new generation in the cursor also sees its count.
    limit_.store(static_cast<std::uint64_t>(generation) << 32 | chunks, std::memory_order_release);
    cursor_.store(static_cast<std::uint64_t>(generation) << 32, std::memory_order_release);
    {
        std::lock_guard lock(mutex_);
        published_.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
    {
        Entering entering(this, 0);
        work(generation, 0);
    }
    // Wait for chunks still running elsewhere; on a busy machine their thread may be preempted,
    // so after a short spin sleep until the last one ends instead of taking processor time from it.
    for (int spin = 0; spin < kSpinIterations && finished_.load(std::memory_order_acquire) != chunks; ++spin) {
        COMPUTE_PAUSE();
    }
    for (std::size_t done = finished_.load(std::memory_order_acquire); done != chunks;
         done = finished_.load(std::memory_order_acquire)) {
        finished_.wait(done, std::memory_order_acquire);
    }
    if (failed_.load(std::memory_order_relaxed)) {
        std::exception_ptr failure;
        {
            std::lock_guard lock(failureMutex_);
            failure = std::exchange(failure_, nullptr);
        }
        std::rethrow_exception(failure);
    }
}

void ThreadPool::workerLoop(int index) {
    Entering entering(this, index);
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t current = published_.load(std::memory_order_acquire);
        if (current == seen && spin_.count() > 0) {
            // The clock is read once per batch of pauses: a pause lasts from a few to over a
            // hundred cycles depending on the processor, so only the clock bounds the spin.
            // Each batch ends with a yield: on a machine with more runnable threads than cores a
            // spinning worker would otherwise hold a core that the thread with the loop's
            // remaining work (or the caller preparing the next loop) is waiting for.
            const auto until = std::chrono::steady_clock::now() + spin_;
            while (current == seen) {
                for (int k = 0; k < 32 && current == seen; ++k) {
                    COMPUTE_PAUSE();
                    current = published_.load(std::memory_order_acquire);
                }
                if (current != seen || std::chrono::steady_clock::now() >= until) {
                    break;
                }
                sched_yield();
                current = published_.load(std::memory_order_acquire);
            }
        }
        if (current == seen) {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return published_.load(std::memory_order_acquire) != seen; });
            current = published_.load(std::memory_order_acquire);
        }
        seen = current;
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        work(current, index);
    }
}

}  // namespace compute
