#include "Platform/Compute/MatrixProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Shapes below and above the size that is split over the pool, split along rows and along
// columns, with either operand transposed, padded leading dimensions, and k = 0 (C = beta C);
// a few rows or columns (one model step) below and above the split size. With beta 0 the old contents of
// C are never read, even when they are not numbers.
TEST(MatrixProduct, MatchesAPlainProductForEveryShapeAndLayout) {
    struct Case {
        std::int64_t m, n, k;
        bool transA, transB;
        float alpha, beta;
    };
    const Case cases[] = {
        {3, 5, 7, false, false, 1.0f, 0.0f},      {1, 300, 64, false, true, 1.0f, 0.0f},
        {130, 129, 140, false, false, 0.5f, 1.0f}, {200, 70, 160, true, false, 1.0f, 0.0f},
        {70, 200, 160, false, true, 2.0f, -1.0f},  {150, 150, 100, true, true, 1.0f, 0.25f},
        {4, 6, 0, false, false, 1.0f, 0.5f},       {0, 6, 3, false, false, 1.0f, 0.0f},
        {1, 37, 20, true, false, 1.0f, 0.5f},      {1, 2000, 300, false, true, 0.5f, 0.0f},
        {1, 1500, 200, true, false, 1.0f, 1.0f},   {1, 1100, 90, false, false, -1.0f, 0.0f},
        {5, 1000, 130, true, true, 1.0f, 0.5f},    {3, 70, 40, false, false, 1.0f, 0.0f},
        {1000, 5, 130, false, false, 1.0f, 0.0f},  {900, 4, 100, true, true, 0.5f, 1.0f},
        {700, 1, 120, true, false, 1.0f, 0.0f},    {30, 3, 20, false, true, 1.0f, 0.25f},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    compute::ThreadPool pool(4);
    for (const Case& c : cases) {
        const std::int64_t lda = (c.transA ? c.m : c.k) + 3;
        const std::int64_t ldb = (c.transB ? c.k : c.n) + 2;
        const std::int64_t ldc = c.n + 1;
        std::vector<float> a(static_cast<std::size_t>((c.transA ? c.k : c.m) * lda));
        std::vector<float> b(static_cast<std::size_t>((c.transB ? c.n : c.k) * ldb));
        std::vector<float> out(static_cast<std::size_t>(c.m * ldc));
        for (auto* v : {&a, &b, &out}) {
            for (float& x : *v) x = value(random);
        }
        if (c.beta == 0.0f) std::fill(out.begin(), out.end(), std::nanf(""));
        std::vector<float> want = out;
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double sum = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) {
                    const float x = c.transA ? a[p * lda + i] : a[i * lda + p];
                    const float y = c.transB ? b[j * ldb + p] : b[p * ldb + j];
                    sum += static_cast<double>(x) * y;
                }
                float& w = want[static_cast<std::size_t>(i * ldc + j)];
                w = static_cast<float>(c.alpha * sum + (c.beta == 0.0f ? 0.0 : c.beta * w));
            }
        }
        compute::matrixProduct(pool, c.transA, c.transB, c.m, c.n, c.k, c.alpha, a.data(), lda, b.data(), ldb, c.beta,
                               out.data(), ldc);
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (std::isnan(want[i])) {  // padding between rows stays as it was
                ASSERT_TRUE(std::isnan(out[i])) << c.m << "x" << c.n << "x" << c.k << " at " << i;
                continue;
            }
            ASSERT_NEAR(out[i], want[i], 1e-3f) << c.m << "x" << c.n << "x" << c.k << " at " << i;
        }
    }
}

}  // namespace
