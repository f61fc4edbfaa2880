#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace compute {

/// Hardware threads this process may run on (its CPU affinity), at least one.
int hardwareThreads();

/// A fixed set of worker threads that run one parallel loop at a time. The calling thread takes
/// part in every loop, so a pool of n threads starts n - 1 workers.
///
/// A loop is cut into more chunks than threads and every participant claims chunks until none
/// are left, so a worker that the system preempts (a busy machine) delays only its own chunk,
/// and the caller never waits for a worker that has not started yet. Claiming is lock-free and
/// a loop allocates nothing.
///
/// A loop started from inside a chunk (of any pool) runs inline on that thread, and so does a
/// loop started while another thread's loop occupies the pool: neither waits for the other.
/// An exception thrown by the body stops the loop's remaining chunks from starting and is
/// rethrown to the caller once the chunks already running have ended.
class ThreadPool {
public:
    /// How long an idle worker keeps watching for the next loop before it sleeps. Long enough to
    /// span the gap a preempted or unevenly loaded loop leaves before the next one: at 50 us about
    /// half of the Sortformer encoder's loops (900 a window) started with workers asleep on a busy
    /// machine, at 300 us a quarter, and windows ran about a fifth faster (bench/sortformer).
    static constexpr std::chrono::microseconds defaultSpin{300};

    /// `threads` of 0 or less means one per hardware thread. An idle worker spins for `spin`
    /// before it sleeps: a model runs its loops back to back, a few microseconds apart, and a
    /// worker that is still awake starts the next one without a kernel wake-up. A pool with
    /// nothing to do sleeps after that short while, so it costs no processor time when idle.
    explicit ThreadPool(int threads = 0, std::chrono::microseconds spin = defaultSpin);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    /// The process-wide pool, one thread per hardware thread. It is never destroyed: a model may
    /// still be loading on a detached thread when the process exits, and destroying the pool
    /// under it would wait forever.
    static ThreadPool& shared();

    /// Runs body(begin, end) or body(begin, end, participant) over [0, count) in chunks that are
    /// multiples of `grain` (except the last); returns when all are done. `participant` is in
    /// [0, threads()) and no two chunks of one loop run with the same participant at the same
    /// time, so it can index per-thread scratch.
    template <class Body>
    void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
        using Callable = std::remove_reference_t<Body>;
        const Call call = [](void* callable, std::size_t begin, std::size_t end, int participant) {
            auto& f = *static_cast<Callable*>(callable);
            if constexpr (std::is_invocable_v<Callable&, std::size_t, std::size_t, int>) {
                f(begin, end, participant);
            } else {
                f(begin, end);
            }
        };
        run(count, grain, call, const_cast<void*>(static_cast<const void*>(std::addressof(body))));
    }

private:
    using Call = void (*)(void* body, std::size_t begin, std::size_t end, int participant);

    void run(std::int64_t count, std::int64_t grain, Call call, void* body);
    void workerLoop(int index);
    // Claims and runs chunks of the loop of `generation` until none are left.
    void work(std::uint32_t generation, int participant);

    std::vector<std::thread> workers_;
    std::chrono::microseconds spin_;
    std::mutex callerMutex_;  // held by the thread whose loop occupies the workers
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> published_{0};  // generation of the current loop
    // Generation in the high half, next chunk in the low half: a claim of a finished loop fails.
    std::atomic<std::uint64_t> cursor_{0};
    // Generation in the high half, chunk count in the low half. A worker still inside the
    // previous loop compares a cursor of that loop with the count of that same loop only, so
    // it can never claim a chunk the new loop's count allows but its own loop does not have.
    std::atomic<std::uint64_t> limit_{0};
    std::atomic<std::size_t> finished_{0};

    // The current loop; written before its generation is published in cursor_. A participant
    // reads them only after claiming a chunk, and a loop does not end (so the next one cannot
    // overwrite them) before all its claimed chunks have finished.
    std::atomic<Call> call_{nullptr};
    std::atomic<void*> body_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> chunk_{1};

    // The first exception of the current loop; once set, no further chunk runs its body.
    std::atomic<bool> failed_{false};
    std::mutex failureMutex_;
    std::exception_ptr failure_;
};

/// Runs a loop on the process-wide pool (see ThreadPool::parallelFor).
template <class Body>
void parallelFor(std::int64_t count, std::int64_t grain, Body&& body) {
    ThreadPool::shared().parallelFor(count, grain, std::forward<Body>(body));
}

}  // namespace compute
