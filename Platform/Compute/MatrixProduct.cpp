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

/// Rows (or columns) up to this many take the matrix-vector path below; more pay for the
/// packing of a general product.
constexpr std::int64_t kFew = 6;

/// One matrix-vector product y = alpha * M x + beta * y over rows [first, first + size) of the
/// matrix `matrix`, which is stored row-major (`transposed` false) or as its transpose.
struct VectorProduct {
    const float* matrix;
    std::int64_t ld;
    bool transposed;
    std::int64_t k;
    float alpha, beta;

    void operator()(std::int64_t first, std::int64_t size, const float* x, std::int64_t incX, float* y,
                    std::int64_t incY) const {
        if (transposed) {
            cblas_sgemv(CblasRowMajor, CblasTrans, static_cast<blasint>(k), static_cast<blasint>(size), alpha,
                        matrix + first, static_cast<blasint>(ld), x, static_cast<blasint>(incX), beta, y,
                        static_cast<blasint>(incY));
        } else {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(size), static_cast<blasint>(k), alpha,
                        matrix + first * ld, static_cast<blasint>(ld), x, static_cast<blasint>(incX), beta, y,
                        static_cast<blasint>(incY));
        }
    }
};

/// A few vectors times a matrix (a model called one step at a time: a recurrent cell, a joint
/// network, a decoder token, a streaming chunk of a few frames, as rows of A or as columns of B).
/// A general product packs the whole weight matrix on every call, which costs several times the
/// arithmetic; matrix-vector products read each weight once per vector while a block of 64 matrix
/// rows stays in the core's cache for all the vectors, and blocks run on the pool so that the
/// weights stream through every core. `product(vector, first, size)` handles one vector and block.
template <typename Product>
void fewVectors(ThreadPool& pool, std::int64_t vectors, std::int64_t extent, std::int64_t k, const Product& product) {
    constexpr std::int64_t quantum = 64;
    auto blocks = [&](std::int64_t first, std::int64_t last) {
        if (vectors == 1) {
            product(0, first, last - first);
            return;
        }
        for (std::int64_t block = first; block < last; block += quantum) {
            for (std::int64_t v = 0; v < vectors; ++v) product(v, block, std::min(quantum, last - block));
        }
    };
    const double work = static_cast<double>(vectors) * static_cast<double>(extent) * static_cast<double>(k);
    if (work < static_cast<double>(1 << 16) || pool.threads() == 1) {
        blocks(0, extent);
        return;
    }
    const std::int64_t wanted = static_cast<std::int64_t>(pool.threads()) * 2;
    std::int64_t block = std::max<std::int64_t>(quantum, (extent + wanted - 1) / wanted);
    block = (block + quantum - 1) / quantum * quantum;
    const std::int64_t count = (extent + block - 1) / block;
    pool.parallelFor(count, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t index = begin; index < end; ++index) {
            blocks(index * block, std::min(extent, (index + 1) * block));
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
    if (m <= kFew) {
        // Rows of op(A) times op(B): op(B)'s columns are the rows of a [n, k] matrix.
        const VectorProduct rows{b, ldb, !transB, k, alpha, beta};
        fewVectors(pool, m, n, k, [&](std::int64_t row, std::int64_t first, std::int64_t size) {
            rows(first, size, transA ? a + row : a + row * lda, transA ? lda : 1, c + row * ldc + first, 1);
        });
        return;
    }
    if (n <= kFew) {
        // op(A) times columns of op(B), written down columns of C.
        const VectorProduct rows{a, lda, transA, k, alpha, beta};
        fewVectors(pool, n, m, k, [&](std::int64_t column, std::int64_t first, std::int64_t size) {
            rows(first, size, transB ? b + column * ldb : b + column, transB ? 1 : ldb, c + first * ldc + column, ldc);
        });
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
