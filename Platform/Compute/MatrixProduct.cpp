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

/// Rows up to this many take the matrix-vector path below; more pay for the packing of a general
/// product.
constexpr std::int64_t kFewRows = 6;

/// A few rows times a matrix (a model called one step at a time: a recurrent cell, a joint
/// network, a decoder token, a streaming chunk). A general product packs the whole weight matrix
/// on every call, which costs several times the arithmetic; matrix-vector products read each
/// weight once per row while a block of 64 output columns stays in the core's cache for all the
/// rows, and blocks of columns run on the pool so that the weights stream through every core.
void fewRowsTimesMatrix(ThreadPool& pool, bool transA, bool transB, std::int64_t m, std::int64_t n, std::int64_t k,
                        float alpha, const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float beta,
                        float* c, std::int64_t ldc) {
    const blasint incA = static_cast<blasint>(transA ? lda : 1);
    auto call = [&](std::int64_t row, std::int64_t first, std::int64_t size) {
        const float* x = transA ? a + row : a + row * lda;
        float* out = c + row * ldc + first;
        if (transB) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(size), static_cast<blasint>(k), alpha,
                        b + first * ldb, static_cast<blasint>(ldb), x, incA, beta, out, 1);
        } else {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(k), static_cast<blasint>(size), alpha, b + first,
                        static_cast<blasint>(ldb), x, incA, beta, out, 1);
        }
    };
    constexpr std::int64_t quantum = 64;
    auto columns = [&](std::int64_t first, std::int64_t last) {
        if (m == 1) {
            call(0, first, last - first);
            return;
        }
        for (std::int64_t block = first; block < last; block += quantum) {
            for (std::int64_t row = 0; row < m; ++row) call(row, block, std::min(quantum, last - block));
        }
    };
    const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    if (work < static_cast<double>(1 << 16) || pool.threads() == 1) {
        columns(0, n);
        return;
    }
    const std::int64_t wanted = static_cast<std::int64_t>(pool.threads()) * 2;
    std::int64_t block = std::max<std::int64_t>(quantum, (n + wanted - 1) / wanted);
    block = (block + quantum - 1) / quantum * quantum;
    const std::int64_t blocks = (n + block - 1) / block;
    pool.parallelFor(blocks, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t index = begin; index < end; ++index) {
            columns(index * block, std::min(n, (index + 1) * block));
        }
    });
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
    if (m <= kFewRows) {
        fewRowsTimesMatrix(pool, transA, transB, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
        return;
    }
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
