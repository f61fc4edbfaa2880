#pragma once

#include <cstddef>
#include <cstdint>

namespace compute {

/// The layout of the right operand B (k x n) of a BF16 product.
enum class Bfloat16Layout {
    packed,   // oneDNN's blocked layout of prepared weights (64 columns per block)
    rows,     // k rows of n values
    columns,  // n rows of k values (B transposed, as keys are stored)
};

/// One BF16 product with fp32 accumulation on the calling thread only (the pool decides the
/// parallelism; oneDNN's own threads would compete with it for the same cores):
/// C = alpha * A * B + beta * C (+ bias, n values added to every row, when `bias`) for `batch`
/// products stored one after another, A dense m x k, B dense in `layout`, C dense m x n floats. Only dense operands: oneDNN 2.6 runs strided ones
/// in its reference code, two orders of magnitude slower.
struct Bfloat16Product {
    std::int64_t batch = 1;
    std::int64_t m = 0, n = 0, k = 0;
    Bfloat16Layout layout = Bfloat16Layout::rows;
    float alpha = 1.0f;
    float beta = 0.0f;
    bool bias = false;

    void run(const std::uint16_t* a, const void* b, float* c, const float* biasValues = nullptr) const;

    /// Bytes of one k x n block of 64 columns in the packed layout.
    static std::size_t packedBlockBytes(std::int64_t k);
};

/// float -> BF16 (round to nearest even) of n values, each multiplied by `scale` first.
void convertToBfloat16(const float* from, std::uint16_t* to, std::size_t n, float scale = 1.0f);

/// Rows [first, first + rows) of op(A) as dense BF16 rows of k values, scaled by `scale`; A has
/// rows `ld` apart and op(A) is its transpose when `transposed`.
void convertRowsToBfloat16(const float* a, std::int64_t ld, bool transposed, std::int64_t first, std::int64_t rows,
                           std::int64_t k, float scale, std::uint16_t* out);

/// to[j] = alpha * from[j] + beta * to[j] (to[j] is not read when beta is 0) for n values, or
/// alpha * from[j] + bias[j] when `bias` is given.
void scaleAndAdd(const float* from, float* to, std::size_t n, float alpha, float beta, const float* bias = nullptr);

/// Whether the processor has BF16 dot-product units (AVX-512 BF16 or AMX), as oneDNN finds them.
bool bfloat16UnitsPresent();

}  // namespace compute
