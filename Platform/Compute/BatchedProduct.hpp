#pragma once

#include "Platform/Compute/PreparedWeights.hpp"

#include <cstdint>

namespace compute {

class ThreadPool;

/// One operand of batchedProduct: `batches` matrices `stride` elements apart (a stride of 0 uses
/// the same matrix for every product), rows `ld` elements apart, used transposed when `transposed`.
struct BatchOperand {
    const float* data = nullptr;
    std::int64_t ld = 0;
    std::int64_t stride = 0;
    bool transposed = false;
};

/// Products of two activations (attention's queries by keys and scores by values, a Core ML
/// matmul of two computed tensors), batched over heads:
/// C[i] = alpha * op(A[i]) * op(B[i]) + beta * C[i] for i in [0, batches), each op(A) m x k and
/// op(B) k x n, C[i] at c + i * strideC with rows ldc apart.
///
/// With `reduced` (the process's product path by default) and products large enough to pay for
/// the conversion, both operands go to BF16 and are multiplied with fp32 accumulation, one
/// single-threaded oneDNN product per head or range of rows on the pool's threads; otherwise each
/// product is matrixProduct's, heads in parallel.
void batchedProduct(ThreadPool& pool, std::int64_t batches, std::int64_t m, std::int64_t n, std::int64_t k, float alpha,
                    const BatchOperand& a, const BatchOperand& b, float beta, float* c, std::int64_t ldc,
                    std::int64_t strideC, bool reduced = reducedPrecisionProducts());

}  // namespace compute
