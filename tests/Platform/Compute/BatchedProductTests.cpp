#include "Platform/Compute/BatchedProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// Products of two activations on both paths against a double-precision reference: heads of
// attention shapes (queries by transposed keys, scores by values) split by heads and by rows,
// one operand shared by every batch (stride 0), padded rows and dense C, transposed left operands, beta
// added to C, and products below the size that goes to BF16. Rows of C past n are never written
// and, with beta 0, C is never read (it starts as NaN). Tolerance: within 2^-7 of the sum of the
// magnitudes of the terms for BF16 (both operands rounded to 8 significant bits), 1e-4 for fp32.
TEST(BatchedProduct, BothPathsAgreeWithAReferenceOnEveryShapeAndLayout) {
    struct Case {
        std::int64_t batches, m, n, k;
        bool transA, transB, shareA, shareB;
        float alpha, beta;
        int threads;
    };
    const Case cases[] = {
        {8, 188, 188, 128, false, true, false, false, 0.088f, 0.0f, 4},  // queries by keys
        {8, 242, 64, 242, false, false, false, false, 1.0f, 0.0f, 8},    // scores by values
        {2, 300, 70, 65, false, true, false, false, 1.0f, 0.0f, 3},      // few heads: rows split
        {1, 97, 33, 130, true, false, false, false, 0.5f, 1.0f, 2},
        {3, 50, 40, 150, false, true, false, true, 1.0f, -0.5f, 4},      // one B for every head
        {4, 20, 90, 40, true, true, true, false, 2.0f, 0.0f, 1},
        {5, 7, 12, 9, false, false, false, false, 1.0f, 0.25f, 4},       // small: fp32 either way
        {1, 64, 1, 64, false, false, false, false, 1.0f, 0.0f, 2},
    };
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const auto& [c, pad] : [&] {
             std::vector<std::pair<Case, std::int64_t>> runs;
             for (const Case& c : cases) {
                 for (const std::int64_t pad : {2, 0}) runs.emplace_back(c, pad);
             }
             return runs;
         }()) {
        compute::ThreadPool pool(c.threads);
        const std::int64_t lda = (c.transA ? c.m : c.k) + 3;
        const std::int64_t ldb = (c.transB ? c.k : c.n) + 1;
        const std::int64_t ldc = c.n + pad;
        const std::int64_t aSize = (c.transA ? c.k : c.m) * lda;
        const std::int64_t bSize = (c.transB ? c.n : c.k) * ldb;
        const std::int64_t cSize = c.m * ldc + 5;
        std::vector<float> a(static_cast<std::size_t>(aSize * (c.shareA ? 1 : c.batches)));
        std::vector<float> b(static_cast<std::size_t>(bSize * (c.shareB ? 1 : c.batches)));
        std::vector<float> start(static_cast<std::size_t>(cSize * c.batches));
        for (auto* v : {&a, &b, &start}) {
            for (float& x : *v) x = value(random);
        }
        if (c.beta == 0.0f) {
            for (std::int64_t i = 0; i < c.batches; ++i) {
                for (std::int64_t r = 0; r < c.m; ++r) {
                    for (std::int64_t j = 0; j < c.n; ++j) start[i * cSize + r * ldc + j] = std::nanf("");
                }
            }
        }
        const compute::BatchOperand left{a.data(), lda, c.shareA ? 0 : aSize, c.transA};
        const compute::BatchOperand right{b.data(), ldb, c.shareB ? 0 : bSize, c.transB};
        for (const bool reduced : {false, true}) {
            if (reduced && !compute::reducedPrecisionAvailable()) continue;
            std::vector<float> out = start;
            compute::batchedProduct(pool, c.batches, c.m, c.n, c.k, c.alpha, left, right, c.beta, out.data(), ldc, cSize,
                                    reduced);
            const double tolerance = reduced ? 1.0 / 128 : 1e-4;
            for (std::int64_t h = 0; h < c.batches; ++h) {
                const float* ha = a.data() + (c.shareA ? 0 : h * aSize);
                const float* hb = b.data() + (c.shareB ? 0 : h * bSize);
                for (std::int64_t i = 0; i < cSize; ++i) {
                    const std::int64_t row = i / ldc, column = i % ldc;
                    const std::size_t at = static_cast<std::size_t>(h * cSize + i);
                    if (row >= c.m || column >= c.n) {
                        ASSERT_TRUE(std::isnan(start[at]) ? std::isnan(out[at]) : out[at] == start[at]) << "padding written";
                        continue;
                    }
                    double sum = 0.0, size = 0.0;
                    for (std::int64_t p = 0; p < c.k; ++p) {
                        const double x = c.transA ? ha[p * lda + row] : ha[row * lda + p];
                        const double y = c.transB ? hb[column * ldb + p] : hb[p * ldb + column];
                        sum += x * y;
                        size += std::fabs(x * y);
                    }
                    const double want = c.alpha * sum + (c.beta == 0.0f ? 0.0 : c.beta * start[at]);
                    ASSERT_NEAR(out[at], want, tolerance * (std::fabs(c.alpha) * size + 1e-6))
                        << (reduced ? "bf16 " : "fp32 ") << c.batches << "x" << c.m << "x" << c.n << "x" << c.k << " head " << h
                        << " at " << row << "," << column;
                }
            }
        }
    }
}

}  // namespace
