#include "Platform/Compute/MatrixProduct.hpp"

#include "Platform/Compute/ThreadPool.hpp"

#include <cblas.h>

#include <algorithm>
#include <mutex>

namespace compute {

namespace {

void keepBlasSingleThreaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

void matrixProduct(ThreadPool& pool, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                   float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                   float* c, std::int64_t ldc) {
    if (m <= 0 || n <= 0) {
        return;
    }
    if (k <= 0) {
        for (std::int64_t i = 0; i < m; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                c[i * ldc + j] = beta == 0.0f ? 0.0f : beta * c[i * ldc + j];
            }
        }
        return;
    }
    keepBlasSingleThreaded();
    auto call = [&](std::int64_t rows, std::int64_t cols, const float* pa, const float* pb, float* pc) {
        cblas_sgemm(CblasRowMajor, transA ? CblasTrans : CblasNoTrans, transB ? CblasTrans : CblasNoTrans,
                    static_cast<blasint>(rows), static_cast<blasint>(cols), static_cast<blasint>(k), alpha, pa,
                    static_cast<blasint>(lda), pb, static_cast<blasint>(ldb), beta, pc, static_cast<blasint>(ldc));
    };
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (work < static_cast<double>(1 << 21) || pool.threads() == 1) {
        call(m, n, a, b, c);
        return;
    }
    const bool splitColumns = n >= m;
    const std::int64_t extent = splitColumns ? n : m;
    const std::int64_t quantum = 16;
    const std::int64_t wanted = static_cast<std::int64_t>(pool.threads()) * 3;
    std::int64_t block = std::max<std::int64_t>(quantum, (extent + wanted - 1) / wanted);
    block = (block + quantum - 1) / quantum * quantum;
    const std::int64_t blocks = (extent + block - 1) / block;
    pool.parallelFor(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t blockIndex = begin; blockIndex < end; ++blockIndex) {
            const std::int64_t first = blockIndex * block;
            const std::int64_t size = std::min(block, extent - first);
            if (splitColumns) {
                call(m, size, a, transB ? b + first * ldb : b + first, c + first);
            } else {
                call(size, n, transA ? a + first : a + first * lda, b, c + first * ldc);
            }
        }
    });
}

}  // namespace compute
