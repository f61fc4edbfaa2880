#include "Platform/Compute/ParallelRead.hpp"

#include "Platform/Compute/ThreadPool.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace compute {

int readInParallel(int fd, void* data, std::uint64_t bytes, std::uint64_t offset) {
    constexpr std::uint64_t kPiece = std::uint64_t{8} << 20;
    std::atomic<int> failure{0};
    parallelFor(static_cast<std::int64_t>((bytes + kPiece - 1) / kPiece), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t piece = begin; piece < end && failure.load(std::memory_order_relaxed) == 0; ++piece) {
            std::uint64_t done = piece * kPiece;
            const std::uint64_t last = std::min(bytes, done + kPiece);
            while (done < last) {
                const ssize_t n = ::pread(fd, static_cast<char*>(data) + done, static_cast<std::size_t>(last - done),
                                          static_cast<off_t>(offset + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failure.store(n < 0 ? errno : -1);
                    break;
                }
                done += static_cast<std::uint64_t>(n);
            }
        }
    });
    return failure.load();
}

}  // namespace compute
