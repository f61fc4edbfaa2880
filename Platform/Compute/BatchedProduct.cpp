#include "Platform/Compute/BatchedProduct.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/MatrixProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace compute {

namespace {

// Below these sizes converting both operands costs as much as the BF16 units save (bench/compute:
// 8 heads of 32 x 128 run as fast either way).
constexpr std::int64_t kLeastExtent = 16;
constexpr double kLeastWork = 1 << 18;

}  // namespace

void batchedProduct(ThreadPool& pool, std::int64_t batches, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                    const BatchOperand& a, const BatchOperand& b, float beta, float* c, std::int64_t ldc,
                    std::int64_t strideC, bool reduced) {
    if (batches <= 0 || m <= 0 || n <= 0) return;
    if (!reduced || !reducedPrecisionAvailable() || m < kLeastExtent || n < kLeastExtent ||
        k < kLeastExtent || static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < kLeastWork) {
        auto one = [&](std::int64_t i) {
            matrixProduct(pool, a.transposed, b.transposed, m, n, k, alpha, a.data + i * a.stride, a.ld, b.data + i * b.stride,
                          b.ld, beta, c + i * strideC, ldc);
        };
        if (batches == 1) {
            one(0);
        } else {
            pool.parallelFor(batches, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) one(static_cast<std::int64_t>(i));
            });
        }
        return;
    }
    // Tasks: a head each, or ranges of its rows when there are fewer heads than about three per
    // thread; rows in multiples of 16, which the kernels take whole.
    const std::int64_t wanted = static_cast<std::int64_t>(pool.threads()) * 3;
    const std::int64_t split = std::max<std::int64_t>(1, (wanted + batches - 1) / batches);
    std::int64_t rowsPerTask = std::max<std::int64_t>(32, (m + split - 1) / split);
    rowsPerTask = (rowsPerTask + 15) / 16 * 16;
    const std::int64_t rowTasks = (m + rowsPerTask - 1) / rowsPerTask;
    const bool dense = ldc == n;
    // A thread keeps the last B it converted: the row ranges of one head reuse it. The call's
    // number tells this call's B from an earlier call's at the same address.
    static std::atomic<std::uint64_t> calls{0};
    const std::uint64_t call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
    auto task = [&](std::int64_t t) {
        const std::int64_t head = t / rowTasks;
        const std::int64_t first = (t % rowTasks) * rowsPerTask;
        const std::int64_t rows = std::min(rowsPerTask, m - first);
        thread_local std::vector<std::uint16_t> a16, b16;
        thread_local std::uint64_t heldCall = 0;
        thread_local const float* heldB = nullptr;
        a16.resize(static_cast<std::size_t>(rows * k));
        convertRowsToBfloat16(a.data + head * a.stride, a.ld, a.transposed, first, rows, k, alpha, a16.data());
        const float* bHead = b.data + head * b.stride;
        if (heldCall != call || heldB != bHead) {
            // op(B) k x n: stored as n rows of k when transposed, else k rows of n; either is
            // packed densely in the same orientation.
            const std::int64_t lines = b.transposed ? n : k;
            const std::int64_t length = b.transposed ? k : n;
            b16.resize(static_cast<std::size_t>(lines * length));
            for (std::int64_t r = 0; r < lines; ++r) {
                convertToBfloat16(bHead + r * b.ld, b16.data() + r * length, static_cast<std::size_t>(length));
            }
            heldCall = call;
            heldB = bHead;
        }
        const Bfloat16Layout layout = b.transposed ? Bfloat16Layout::columns : Bfloat16Layout::rows;
        float* target = c + head * strideC + first * ldc;
        if (dense || rows == 1) {
            Bfloat16Product{1, rows, n, k, layout, 1.0f, beta}.run(a16.data(), b16.data(), target);
            return;
        }
        thread_local std::vector<float> staged;
        staged.resize(static_cast<std::size_t>(rows * n));
        Bfloat16Product{1, rows, n, k, layout}.run(a16.data(), b16.data(), staged.data());
        for (std::int64_t i = 0; i < rows; ++i) {
            scaleAndAdd(staged.data() + i * n, target + i * ldc, static_cast<std::size_t>(n), 1.0f, beta);
        }
    };
    const std::int64_t tasks = batches * rowTasks;
    if (tasks == 1 || pool.threads() == 1) {
        for (std::int64_t t = 0; t < tasks; ++t) task(t);
        return;
    }
    pool.parallelFor(tasks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) task(static_cast<std::int64_t>(t));
    });
}

}  // namespace compute
