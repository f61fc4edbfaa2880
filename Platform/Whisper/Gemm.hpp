#pragma once

#include "Platform/Whisper/Model.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <vector>

namespace whisper {

/// Matrix products of the encoder: C = alpha * A * Bᵀ (+ bias), with A a float matrix and B either
/// a weight tensor (rows of K values in any stored type, converted while it is packed) or a float
/// matrix stored as N rows of K values or as K rows of N values.
///
/// Our own kernel rather than BLAS: a process-wide BLAS serialises calls from several threads and
/// its own threads compete with ours, while this one shares its tiles through the thread pool.
class Gemm {
public:
    struct B {
        const Tensor* tensor = nullptr;  // weight: N rows of K
        const float* values = nullptr;   // or floats
        int ld = 0;
        bool kMajor = false;  // floats stored as K rows of N (otherwise N rows of K)
    };

    /// Splits the work over the pool (N in tiles, A packed once).
    static void parallel(compute::ThreadPool& pool, int m, int n, int k, const float* a, int lda, const B& b, float alpha,
                         const float* bias, float* c, int ldc);

    /// The same on the calling thread only, with caller-owned scratch.
    static void serial(int m, int n, int k, const float* a, int lda, const B& b, float alpha, const float* bias,
                       float* c, int ldc, std::vector<float>& scratch);

    /// Floats of B (n x k) packed whole by pack().
    static std::size_t packedSize(int n, int k);
    /// B packed once for many products with it (attention's keys and values of one head, which
    /// every block of queries multiplies).
    static void pack(const B& b, int n, int k, float* packed);
    /// serial() with B packed by pack(): only A is packed, into `scratch`.
    static void serialPacked(int m, int n, int k, const float* a, int lda, const float* packedB, float alpha, float* c,
                             int ldc, std::vector<float>& scratch);
};

}  // namespace whisper
