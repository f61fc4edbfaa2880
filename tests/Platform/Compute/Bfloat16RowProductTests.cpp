#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/Bfloat16RowProduct.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

// W (k x n, given as BF16 rows of n) in the packed layout of prepared weights: blocks of 64
// columns, rows of k in pairs interleaved column by column, zero padding.
std::vector<std::uint16_t> packed(const std::vector<std::uint16_t>& w, std::int64_t k, std::int64_t n) {
    const std::int64_t blocks = (n + 63) / 64;
    const auto blockElements = static_cast<std::int64_t>(compute::Bfloat16Product::packedBlockBytes(k) / 2);
    std::vector<std::uint16_t> out(static_cast<std::size_t>(blocks * blockElements), 0);
    for (std::int64_t p = 0; p < k; ++p) {
        for (std::int64_t j = 0; j < n; ++j) {
            out[static_cast<std::size_t>((j / 64) * blockElements + (p / 2) * 128 + (j % 64) * 2 + p % 2)] = w[p * n + j];
        }
    }
    return out;
}

// Against the oneDNN product on the same packed weights and the same BF16 row, so only the order
// of the fp32 sums differs: odd k (a zero-padded last pair), k long enough to be cut into spans
// whose partial sums are added up, partial last blocks, alpha, beta, bias, a strided row, an
// activation applied as the product finishes, fp32 and BF16 rows, and the pool's thread counts,
// which must not change a single bit.
TEST(Bfloat16RowProduct, MatchesTheBlockedProductAndDoesNotDependOnTheThreadCount) {
    if (!compute::Bfloat16RowProduct::available()) {
        GTEST_SKIP() << "no AVX-512 BF16";
    }
    struct Case {
        std::int64_t k, n;
        float alpha, beta;
        bool bias;
        std::int64_t stride;
        bool finish;
    };
    const Case cases[] = {
        {1, 1, 1.0f, 0.0f, false, 1, false},     {33, 70, 1.0f, 0.0f, true, 1, false},
        {100, 16, 0.5f, 1.0f, false, 3, false},  {513, 130, 1.0f, 0.0f, false, 1, true},
        {1030, 200, 2.0f, -0.5f, false, 1, false}, {1024, 1000, 1.0f, 0.0f, true, 1, true},
        {4096, 90, 1.0f, 0.0f, false, 2, false},
    };
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const auto k = static_cast<std::size_t>(c.k), n = static_cast<std::size_t>(c.n);
        std::vector<float> wf(k * n), x(k * static_cast<std::size_t>(c.stride)), start(n), bias(n);
        for (auto* v : {&wf, &x, &start, &bias}) {
            for (float& e : *v) e = value(random);
        }
        std::vector<std::uint16_t> w(wf.size()), row(k);
        compute::convertToBfloat16(wf.data(), w.data(), w.size());
        for (std::size_t p = 0; p < k; ++p) row[p] = compute::floatToBfloat16(x[p * static_cast<std::size_t>(c.stride)]);
        const auto blocks = packed(w, c.k, c.n);
        std::vector<float> want = start;
        compute::Bfloat16Product{.m = 1, .n = c.k > 0 ? c.n : 0, .k = c.k, .layout = compute::Bfloat16Layout::packed}.run(
            row.data(), blocks.data(), want.data());
        for (std::size_t j = 0; j < n; ++j) {
            want[j] = c.alpha * want[j] + (c.bias ? bias[j] : c.beta * start[j]);
            if (c.finish) want[j] = std::max(want[j], 0.0f);
        }
        const compute::Bfloat16RowProduct::Finish relu = [](float* y, std::int64_t rows, std::int64_t columns, std::int64_t) {
            ASSERT_EQ(rows, 1);
            for (std::int64_t j = 0; j < columns; ++j) y[j] = std::max(y[j], 0.0f);
        };
        const compute::Bfloat16RowProduct product{c.k, c.n, compute::Bfloat16Product::packedBlockBytes(c.k), c.alpha, c.beta};
        std::vector<float> first;
        for (const int threads : {1, 3, 8}) {
            compute::ThreadPool pool(threads);
            for (const bool bf16Row : {false, true}) {
                std::vector<float> got = start;
                if (c.bias) std::fill(got.begin(), got.end(), std::nanf(""));  // not read with a bias
                const float* added = c.bias ? bias.data() : nullptr;
                const auto* finish = c.finish ? &relu : nullptr;
                if (bf16Row) {
                    product.run(pool, row.data(), blocks.data(), got.data(), added, finish);
                } else {
                    product.run(pool, x.data(), c.stride, blocks.data(), got.data(), added, finish);
                }
                for (std::size_t j = 0; j < n; ++j) {
                    ASSERT_NEAR(got[j], want[j], 2e-6f * std::sqrt(static_cast<float>(k)) * (1.0f + std::fabs(want[j])))
                        << c.k << "x" << c.n << " at " << j << ", " << threads << " threads";
                }
                if (first.empty()) first = got;
                ASSERT_EQ(std::memcmp(first.data(), got.data(), n * sizeof(float)), 0)
                    << c.k << "x" << c.n << ": " << threads << " threads changed the result";
            }
        }
    }
}

}  // namespace
