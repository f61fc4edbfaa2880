#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using compute::PreparedWeights;

// The fast (BF16, fp32 accumulation) and the fp32 product against a double-precision reference,
// on odd shapes, strided and transposed operands, every source precision and several thread
// counts, into C with padded rows (staged) and dense C (written in place), adding beta * C or a
// bias (C not read then: it starts as NaN). Tolerance: each output within 2^-7 of the sum of the magnitudes of its terms (two
// roundings to 8 significant bits per term) for the fast path, 1e-4 of it for fp32.
TEST(PreparedWeights, FastAndFloatProductsAgreeWithAReferenceOnEveryShapeAndLayout) {
    struct Case {
        std::int64_t m, n, k;
        bool transA, transposedWeights;
        PreparedWeights::Source source;
        float alpha, beta;
        int threads;
    };
    using S = PreparedWeights::Source;
    const Case cases[] = {
        {1, 1, 1, false, true, S::fp32, 1.0f, 0.0f, 1},      {3, 5, 7, false, false, S::fp32, 1.0f, 0.0f, 2},
        {1, 130, 1030, true, true, S::fp16, 0.5f, 1.0f, 4},
        {1, 300, 64, false, true, S::fp16, 1.0f, 0.0f, 4},   {7, 65, 33, true, true, S::bf16, 0.5f, 1.0f, 3},
        {188, 200, 96, false, true, S::fp16, 1.0f, 1.0f, 4}, {400, 130, 50, false, false, S::fp32, 2.0f, -0.5f, 4},
        {97, 1000, 130, false, true, S::fp16, 1.0f, 0.0f, 8}, {20, 64, 16, true, false, S::bf16, 1.0f, 0.25f, 1},
        {5, 70, 600, false, true, S::fp16, 1.0f, 0.0f, 2},    {9, 130, 530, false, false, S::fp32, 1.0f, 0.0f, 4},
        {321, 256, 64, false, true, S::fp32, 1.0f, 0.0f, 20},  // 20 chunks of 17 rows would end past the last
        {391, 200, 96, true, true, S::fp16, 1.0f, 0.0f, 8},    // whole rows, one or two chunks per thread
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const auto& [c, pad, withBias] : [&] {
             std::vector<std::tuple<Case, std::int64_t, bool>> runs;
             for (const Case& c : cases) {
                 for (const std::int64_t pad : {2, 0}) {
                     for (const bool bias : {false, true}) runs.emplace_back(c, pad, bias);
                 }
             }
             return runs;
         }()) {
        compute::ThreadPool pool(c.threads);
        const std::int64_t lda = (c.transA ? c.m : c.k) + 3;
        const std::int64_t ldw = (c.transposedWeights ? c.k : c.n) + 5;
        const std::int64_t ldc = c.n + pad;
        std::vector<float> a(static_cast<std::size_t>((c.transA ? c.k : c.m) * lda));
        std::vector<float> w(static_cast<std::size_t>((c.transposedWeights ? c.n : c.k) * ldw));
        std::vector<float> start(static_cast<std::size_t>(c.m * ldc));
        std::vector<float> bias(static_cast<std::size_t>(c.n));
        for (auto* v : {&a, &w, &start, &bias}) {
            for (float& x : *v) x = value(random);
        }
        if (withBias) {
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < c.n; ++j) start[i * ldc + j] = std::nanf("");
            }
        }
        // The source as stored, and the values it stands for.
        std::vector<std::uint16_t> narrow(w.size());
        for (std::size_t i = 0; i < w.size(); ++i) {
            if (c.source == S::fp16) {
                narrow[i] = compute::floatToHalf(w[i]);
                w[i] = compute::halfToFloat(narrow[i]);
            } else if (c.source == S::bf16) {
                narrow[i] = compute::floatToBfloat16(w[i]);
                w[i] = compute::bfloat16ToFloat(narrow[i]);
            }
        }
        const void* source = c.source == S::fp32 ? static_cast<const void*>(w.data()) : narrow.data();
        std::vector<double> want(start.size());
        std::vector<double> magnitude(start.size());
        for (std::int64_t i = 0; i < c.m; ++i) {
            for (std::int64_t j = 0; j < c.n; ++j) {
                double sum = 0.0;
                double size = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) {
                    const double x = c.transA ? a[p * lda + i] : a[i * lda + p];
                    const double y = c.transposedWeights ? w[j * ldw + p] : w[p * ldw + j];
                    sum += x * y;
                    size += std::fabs(x * y);
                }
                const double before = start[i * ldc + j];
                want[i * ldc + j] = c.alpha * sum + (withBias ? bias[j] : c.beta * before);
                magnitude[i * ldc + j] = std::fabs(c.alpha) * size + 1e-6;
            }
        }
        for (const bool reduced : {false, true}) {
            if (reduced && !compute::reducedPrecisionAvailable()) continue;
            const auto prepared = PreparedWeights::prepare(source, c.source, c.transposedWeights, c.k, c.n, ldw, reduced);
            ASSERT_EQ(prepared.reduced(), reduced);
            std::vector<float> out = start;
            if (withBias) {
                prepared.multiply(pool, c.transA, c.m, c.alpha, a.data(), lda, bias.data(), out.data(), ldc);
            } else {
                prepared.multiply(pool, c.transA, c.m, c.alpha, a.data(), lda, c.beta, out.data(), ldc);
            }
            const double tolerance = reduced ? 1.0 / 128 : 1e-4;
            for (std::int64_t i = 0; i < c.m; ++i) {
                for (std::int64_t j = 0; j < ldc; ++j) {
                    const std::size_t at = static_cast<std::size_t>(i * ldc + j);
                    if (j >= c.n) {
                        ASSERT_TRUE(out[at] == start[at] || (std::isnan(out[at]) && std::isnan(start[at]))) << "padding written";
                        continue;
                    }
                    ASSERT_NEAR(out[at], want[at], tolerance * magnitude[at])
                        << (reduced ? "bf16 " : "fp32 ") << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                }
            }
        }
    }
}

TEST(PreparedWeights, Bfloat16RoundsToNearestEvenAndKeepsSpecialValues) {
    EXPECT_EQ(compute::floatToBfloat16(1.0f), 0x3f80);
    EXPECT_EQ(compute::floatToBfloat16(std::bit_cast<float>(0x3f808000u)), 0x3f80);  // tie to even
    EXPECT_EQ(compute::floatToBfloat16(std::bit_cast<float>(0x3f818000u)), 0x3f82);
    EXPECT_EQ(compute::floatToBfloat16(std::bit_cast<float>(0x3f808001u)), 0x3f81);
    EXPECT_EQ(compute::floatToBfloat16(INFINITY), 0x7f80);
    EXPECT_TRUE(std::isnan(compute::bfloat16ToFloat(compute::floatToBfloat16(std::bit_cast<float>(0x7f800001u)))));
}

// Weights joined side by side give each part exactly the result of its own product, on both
// paths: one row (streamed), a few rows (one chunk), many rows split by whole rows and by column
// blocks, parts whose columns do not fill a block, with and without a bias, into padded outputs.
TEST(PreparedWeights, JoinedWeightsGiveEachPartItsOwnProduct) {
    struct Case {
        std::int64_t m, k;
        std::vector<std::int64_t> columns;
        int threads;
    };
    const Case cases[] = {
        {1, 96, {64, 100, 64}, 4}, {5, 40, {70, 3}, 2}, {390, 192, {192, 192, 192}, 8},
        {300, 512, {512, 512, 512}, 3}, {700, 80, {130, 64, 1}, 4},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        compute::ThreadPool pool(c.threads);
        std::vector<float> a(static_cast<std::size_t>(c.m * c.k));
        for (float& v : a) v = uniform(rng);
        for (const bool reduced : {false, true}) {
            if (reduced && !compute::reducedPrecisionAvailable()) continue;
            std::vector<PreparedWeights> parts;
            std::vector<std::vector<float>> biases, separate, joined;
            std::vector<PreparedWeights::Output> outputs;
            for (std::size_t p = 0; p < c.columns.size(); ++p) {
                const std::int64_t n = c.columns[p];
                std::vector<float> w(static_cast<std::size_t>(n * c.k));
                for (float& v : w) v = uniform(rng);
                parts.push_back(PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, c.k, n, c.k, reduced));
                biases.emplace_back(static_cast<std::size_t>(n));
                for (float& v : biases.back()) v = uniform(rng);
                const float* bias = p % 2 == 0 ? biases.back().data() : nullptr;
                const std::int64_t ld = n + 3;
                separate.emplace_back(static_cast<std::size_t>(c.m * ld), -7.0f);
                joined.emplace_back(static_cast<std::size_t>(c.m * ld), -7.0f);
                parts.back().multiply(pool, false, c.m, 1.0f, a.data(), c.k, bias, separate.back().data(), ld);
            }
            for (std::size_t p = 0; p < parts.size(); ++p) {
                outputs.push_back({joined[p].data(), c.columns[p] + 3, p % 2 == 0 ? biases[p].data() : nullptr});
            }
            const PreparedWeights both = PreparedWeights::join(parts);
            ASSERT_EQ(both.partColumns(), c.columns);
            both.multiplyParts(pool, false, c.m, a.data(), c.k, outputs);
            for (std::size_t p = 0; p < parts.size(); ++p) {
                for (std::size_t i = 0; i < joined[p].size(); ++i) {
                    ASSERT_EQ(joined[p][i], separate[p][i]) << (reduced ? "bf16 " : "fp32 ") << c.m << " rows, part " << p << " at " << i;
                }
            }
        }
    }
}

}  // namespace
