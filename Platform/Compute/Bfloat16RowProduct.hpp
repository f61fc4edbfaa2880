#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace compute {

class ThreadPool;

/// One row times prepared BF16 weights, y = finish(alpha * x W + beta * y (+ bias)), with fp32
/// accumulation, for the one-token steps of decoders and caches.
///
/// Such a product does two flops per weight it reads, so its speed is the rate at which the
/// weights stream from memory. The weights are read once, in their stored (packed) order, each
/// thread of the pool taking runs of whole 64-column blocks; a long block is cut along k into
/// spans of a fixed length (independent of the thread count, so results are too) whose partial
/// sums the last span to finish adds up in order. Nothing is allocated per call once a thread
/// has made its first product of a size.
///
/// W is in the packed layout of prepared weights: blocks of `blockBytes` for 64 output columns
/// each, rows of k in pairs, each pair interleaved column by column, k padded with zeros.
struct Bfloat16RowProduct {
    std::int64_t k = 0;
    std::int64_t n = 0;
    std::size_t blockBytes = 0;
    float alpha = 1.0f;
    float beta = 0.0f;

    /// Applied to each finished run of y (1 x columns) while it is still in cache.
    using Finish = std::function<void(float* c, std::int64_t rows, std::int64_t columns, std::int64_t ld)>;

    /// x is k floats `xStride` apart; y is n floats (not read when beta is 0 or a bias is given).
    void run(ThreadPool& pool, const float* x, std::int64_t xStride, const void* packed, float* y,
             const float* bias = nullptr, const Finish* finish = nullptr) const;
    /// x is k dense BF16 values.
    void run(ThreadPool& pool, const std::uint16_t* x, const void* packed, float* y, const float* bias = nullptr,
             const Finish* finish = nullptr) const;

    /// Whether this processor has the AVX-512 BF16 dot products the product runs on.
    static bool available();

private:
    void runPairs(ThreadPool& pool, const std::uint16_t* pairs, const void* packed, float* y, const float* bias,
                  const Finish* finish) const;
};

}  // namespace compute
