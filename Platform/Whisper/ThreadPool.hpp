#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace whisper {

/// A fixed set of worker threads that run one parallel loop at a time. The calling thread takes
/// part in every loop, so a pool of n threads starts n - 1 workers.
///
/// A loop is cut into more chunks than threads and every participant claims chunks until none
/// are left, so a worker that the system preempts (a busy machine) delays only its own chunk,
/// and the caller never waits for a worker that has not started yet.
class ThreadPool {
public:
    explicit ThreadPool(int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    /// Runs body(begin, end, participant) over [0, count) in chunks that are multiples of `grain`
    /// (except the last). `participant` is in [0, threads()) and no two chunks run with the same
    /// participant at the same time, so it can index per-thread scratch. Returns when all are done.
    void parallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t, int)>& body,
                     std::size_t grain = 1);

private:
    void workerLoop(int index);
    // Claims and runs chunks of the current loop; false once none are left.
    void work(std::uint32_t generation, int participant);

    std::vector<std::thread> workers_;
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
    std::atomic<const std::function<void(std::size_t, std::size_t, int)>*> body_{nullptr};
    std::atomic<std::size_t> count_{0};
    std::atomic<std::size_t> chunk_{1};
};

}  // namespace whisper
