#pragma once

#include <cstdint>

namespace compute {

class ThreadPool;

/// The one rule for matrix products, in every runtime:
///
/// - Both operands in floats: OpenBLAS, through matrixProduct below. OpenBLAS runs one thread
///   per call in the whole process; a product large enough to pay for it (about two million
///   multiply-adds or more) is cut into blocks of output rows or columns that the runtime's pool
///   hands out, so BLAS threads never compete with the pool's and one busy core does not hold
///   the others back.
/// - Constant weights of the large products (Core ML linear, matmul and convolution weights,
///   Whisper's encoder): PreparedWeights, converted once at load to BF16 and multiplied with
///   fp32 accumulation where the processor has BF16 units, else floats through matrixProduct.
/// - Products of two activations (attention's queries by keys and scores by values, Core ML
///   matmul of two computed tensors): batchedProduct, both operands converted to BF16 per call
///   and multiplied with fp32 accumulation where the processor has BF16 units and the product
///   is large enough to pay, else matrixProduct.
/// - Weights stored narrower than floats otherwise (ggml quantised blocks, half floats of the
///   decoder's few-row products, 4-bit groups): the runtime's own packed kernels, which widen the
///   weights while packing them and run their tiles on the same pool (Whisper's Gemm, the
///   language model's QuantizedKernels).
///
/// Either way a product uses the threads of the pool it is given, and one loop started from
/// inside a pool's chunk runs on that thread only.
///
/// C = alpha * op(A) * op(B) + beta * C, row-major; op(A) is m x k and op(B) is k x n.
void matrixProduct(ThreadPool& pool, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                   float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc);

}  // namespace compute
