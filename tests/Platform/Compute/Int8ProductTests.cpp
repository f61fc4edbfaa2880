#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using compute::Int8Product;
using compute::Int8Row;
using compute::Int8Units;
using compute::PreparedWeights;

const char* nameOf(Int8Units units) {
    switch (units) {
        case Int8Units::portable: return "portable";
        case Int8Units::avx2: return "avx2";
        case Int8Units::avxVnni: return "avx-vnni";
    }
    return "?";
}

// The most an int8 product can be off the exact one, from the quantisation steps: each weight
// within half its column's step (largest magnitude / 127), each activation within one step of its
// row's range / 127 (half a step, and the zero point's own rounding).
double bound(const std::vector<float>& row, const float* column, std::int64_t k) {
    float low = 0.0f, high = 0.0f, largest = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) {
        low = std::min(low, row[p]);
        high = std::max(high, row[p]);
        largest = std::max(largest, std::fabs(column[p]));
    }
    const double rowStep = (static_cast<double>(high) - low) / 127.0;
    const double columnStep = largest / 127.0;
    double sum = 0.0;
    for (std::int64_t p = 0; p < k; ++p) {
        sum += std::fabs(row[p]) * columnStep / 2 + (std::fabs(column[p]) + columnStep / 2) * rowStep;
    }
    return sum * 1.001 + 1e-6;
}

// C = x·W + bias for `rows` rows of x: the bias given, or C holding it and beta = 1.
std::vector<float> productWithBias(const PreparedWeights& weights, compute::ThreadPool& pool, bool transA, std::int64_t rows,
                                   const float* x, std::int64_t lda, const std::vector<float>& bias, bool beta) {
    const auto n = static_cast<std::int64_t>(bias.size());
    std::vector<float> c(static_cast<std::size_t>(rows * n), 12345.0f);
    if (beta) {
        for (std::int64_t i = 0; i < rows; ++i) std::copy(bias.begin(), bias.end(), c.begin() + i * n);
        weights.multiply(pool, transA, rows, 1.0f, x, lda, 1.0f, c.data(), n);
    } else {
        weights.multiply(pool, transA, rows, 1.0f, x, lda, bias.data(), c.data(), n);
    }
    return c;
}

// Rows of A that differ (each row its own range and zero point: positive only, negative only,
// mixed, all zero, one large value, which deep rows split), against a double-precision reference
// within the quantisation bound, on every unit this processor runs; every unit gives the same
// values, and each row the same values as a one-row run of it. Shapes: k not a multiple of 4, partial tiles and blocks,
// alpha, beta and a bias.
TEST(Int8Product, EveryUnitAgreesWithTheReferenceAndEachRowWithItsOneRowRun) {
    struct Case {
        std::int64_t m, n, k;
        float alpha, beta;
        bool bias;
    };
    const Case cases[] = {
        {1, 1, 1, 1.0f, 0.0f, false}, {3, 17, 5, 1.0f, 0.0f, true}, {6, 64, 64, 0.5f, 1.0f, false},
        {9, 130, 259, 1.0f, 0.0f, true}, {13, 200, 1024, 2.0f, -0.5f, false}, {2, 70, 3000, 1.0f, 0.0f, false},
    };
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const Case& c : cases) {
        const auto k = static_cast<std::size_t>(c.k), n = static_cast<std::size_t>(c.n), m = static_cast<std::size_t>(c.m);
        std::vector<float> a(m * k), w(n * k), start(m * n), bias(n);
        for (auto* v : {&a, &w, &start, &bias}) {
            for (float& e : *v) e = value(random);
        }
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t p = 0; p < k; ++p) {
                float& x = a[i * k + p];
                switch (i % 5) {
                    case 1: x = std::fabs(x) * 3.0f; break;
                    case 2: x = -std::fabs(x) * 0.01f; break;
                    case 3: x = 0.0f; break;
                    case 4: x = p == k / 2 ? 40.0f : x; break;
                    default: break;
                }
            }
        }
        const std::int64_t blocks = (c.n + 63) / 64;
        std::vector<std::uint8_t> packed(Int8Product::blockBytes(c.k) * static_cast<std::size_t>(blocks), 0);
        for (std::int64_t b = 0; b < blocks; ++b) {
            Int8Product::packBlock(w.data() + b * 64 * c.k, std::min<std::int64_t>(64, c.n - b * 64), c.k,
                                   packed.data() + b * Int8Product::blockBytes(c.k));
        }
        const std::int64_t ldq = Int8Product::rowBytes(c.k);
        std::vector<std::uint8_t> q(m * static_cast<std::size_t>(ldq));
        std::vector<float> scales(m);
        std::vector<std::int32_t> zeros(m);
        std::vector<Int8Product::Outliers> outliers(m);
        for (std::size_t i = 0; i < m; ++i) {
            // The row of one large value is split from depth 259 on (its own units' part added by
            // addOutliers), and kept whole in int8 above it.
            EXPECT_EQ(Int8Product::quantizeRow(a.data() + i * k, 1, c.k, q.data() + i * ldq, scales[i], zeros[i], outliers[i]),
                      i % 5 == 4 && c.k >= 259 ? Int8Row::split : Int8Row::quantised)
                << c.m << "x" << c.n << "x" << c.k << " row " << i;
        }
        std::vector<float> first;
        for (const Int8Units units : {Int8Units::portable, Int8Units::avx2, Int8Units::avxVnni}) {
            if (!Int8Product::runs(units)) continue;
            const float* added = c.bias ? bias.data() : nullptr;
            std::vector<float> out = start;
            Int8Product::multiply(units, q.data(), ldq, scales.data(), zeros.data(), c.m, packed.data(), c.k, c.n, c.alpha,
                                  c.beta, added, out.data(), c.n);
            for (std::size_t i = 0; i < m; ++i) Int8Product::addOutliers(outliers[i], packed.data(), c.k, c.n, c.alpha, out.data() + i * n);
            for (std::size_t i = 0; i < m; ++i) {
                std::vector<float> row(start.begin() + static_cast<std::ptrdiff_t>(i * n),
                                       start.begin() + static_cast<std::ptrdiff_t>((i + 1) * n));
                Int8Product::multiply(units, q.data() + i * ldq, ldq, &scales[i], &zeros[i], 1, packed.data(), c.k, c.n,
                                      c.alpha, c.beta, added, row.data(), c.n);
                Int8Product::addOutliers(outliers[i], packed.data(), c.k, c.n, c.alpha, row.data());
                const std::vector<float> x(a.begin() + static_cast<std::ptrdiff_t>(i * k),
                                           a.begin() + static_cast<std::ptrdiff_t>((i + 1) * k));
                for (std::size_t j = 0; j < n; ++j) {
                    ASSERT_EQ(out[i * n + j], row[j]) << nameOf(units) << " row " << i << " column " << j;
                    double exact = 0.0;
                    for (std::size_t p = 0; p < k; ++p) exact += static_cast<double>(x[p]) * w[j * k + p];
                    const double want = c.alpha * exact + (c.bias ? bias[j] : c.beta * start[i * n + j]);
                    ASSERT_NEAR(out[i * n + j], want, std::fabs(c.alpha) * bound(x, w.data() + j * k, c.k))
                        << nameOf(units) << " " << c.m << "x" << c.n << "x" << c.k << " at " << i << "," << j;
                }
            }
            if (first.empty()) {
                first = out;
                continue;
            }
            for (std::size_t e = 0; e < out.size(); ++e) {
                // The same int32 sums, finished by the same operations in the same order.
                ASSERT_EQ(out[e], first[e]) << nameOf(units) << " against portable at " << e;
            }
        }
    }
}

// A row of equal values quantises exactly, a row of zeros to its zero point, and the zero point
// of a row that is positive only or negative only sits at the end of the range.
TEST(Int8Product, QuantisedRowsKeepZeroExactAndSpanTheirRange) {
    std::vector<std::uint8_t> q(8);
    float scale = 0.0f;
    std::int32_t zero = -1;
    Int8Product::Outliers outliers;
    const std::vector<float> zeros(5, 0.0f);
    Int8Product::quantizeRow(zeros.data(), 1, 5, q.data(), scale, zero, outliers);
    EXPECT_EQ(scale, 0.0f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(q[i], zero);
    const std::vector<float> positive = {0.5f, 1.0f, 2.0f, 0.0f, 2.0f};
    Int8Product::quantizeRow(positive.data(), 1, 5, q.data(), scale, zero, outliers);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(q[2], 127);
    EXPECT_EQ(q[3], 0);
    EXPECT_EQ(q[5], 0) << "padding";
    const std::vector<float> negative = {-3.0f, -1.0f, 0.0f};
    Int8Product::quantizeRow(negative.data(), 1, 3, q.data(), scale, zero, outliers);
    EXPECT_EQ(zero, 127);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[2], 127);
}

// Prepared weights on the int8 path (asked for by name, so it runs wherever AVX2 does): every
// row of a product with rows that differ equals its one-row run, on 1 to 8 threads, transposed
// and strided activations, a bias or beta, an activation applied as blocks finish, and joined
// parts give each part its own product; all within the quantisation bound of the exact product.
TEST(Int8Product, PreparedWeightsOnTheInt8PathMatchTheirOneRowRuns) {
    struct Case {
        std::int64_t m, n, k;
        bool transA;
        bool bias;
        int threads;
    };
    const Case cases[] = {
        {1, 300, 64, false, true, 4}, {7, 65, 33, true, false, 3}, {188, 200, 96, false, true, 8},
        {97, 1000, 130, false, false, 8}, {64, 1024, 1024, true, true, 2},
    };
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (const Case& c : cases) {
        compute::ThreadPool pool(c.threads);
        const std::int64_t lda = (c.transA ? c.m : c.k) + 3;
        std::vector<float> a(static_cast<std::size_t>((c.transA ? c.k : c.m) * lda)), w(static_cast<std::size_t>(c.n * c.k)),
            bias(static_cast<std::size_t>(c.n));
        for (auto* v : {&a, &w, &bias}) {
            for (float& e : *v) e = value(random);
        }
        for (std::int64_t i = 0; i < c.m; ++i) {  // rows of their own ranges
            for (std::int64_t p = 0; p < c.k; ++p) (c.transA ? a[p * lda + i] : a[i * lda + p]) *= static_cast<float>(1 + i % 7);
        }
        const auto prepared = PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, c.k, c.n, c.k,
                                                       PreparedWeights::Path::int8);
        ASSERT_EQ(prepared.path(), PreparedWeights::Path::int8);
        EXPECT_EQ(prepared.bytes(), Int8Product::blockBytes(c.k) * static_cast<std::size_t>((c.n + 63) / 64));
        const PreparedWeights::Finish relu = [](float* out, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
            for (std::int64_t i = 0; i < rows; ++i) {
                for (std::int64_t j = 0; j < columns; ++j) out[i * ld + j] = std::max(out[i * ld + j], 0.0f);
            }
        };
        const float* added = c.bias ? bias.data() : nullptr;
        std::vector<float> out(static_cast<std::size_t>(c.m * c.n), std::nanf(""));
        prepared.multiply(pool, c.transA, c.m, 1.0f, a.data(), lda, added, out.data(), c.n, relu);
        const PreparedWeights joined = PreparedWeights::join({prepared, prepared});
        std::vector<float> left(out.size()), right(out.size()), plain(out.size()), unbiased(out.size());
        joined.multiplyParts(pool, c.transA, c.m, a.data(), lda, {{left.data(), c.n, added}, {right.data(), c.n, nullptr}});
        prepared.multiply(pool, c.transA, c.m, 1.0f, a.data(), lda, added, plain.data(), c.n);
        prepared.multiply(pool, c.transA, c.m, 1.0f, a.data(), lda, 0.0f, unbiased.data(), c.n);
        ASSERT_EQ(left, plain) << "the joined product's first part";
        ASSERT_EQ(right, unbiased) << "the joined product's second part";
        for (std::int64_t i = 0; i < c.m; ++i) {
            std::vector<float> row(static_cast<std::size_t>(c.k));
            for (std::int64_t p = 0; p < c.k; ++p) row[p] = c.transA ? a[p * lda + i] : a[i * lda + p];
            std::vector<float> one(static_cast<std::size_t>(c.n));
            prepared.multiply(pool, false, 1, 1.0f, row.data(), c.k, added, one.data(), c.n, relu);
            for (std::int64_t j = 0; j < c.n; ++j) {
                const float got = out[i * c.n + j];
                ASSERT_EQ(got, one[j]) << c.m << "x" << c.n << "x" << c.k << " row " << i << " column " << j;
                double exact = 0.0;
                for (std::int64_t p = 0; p < c.k; ++p) exact += static_cast<double>(row[p]) * w[j * c.k + p];
                const double want = std::max(exact + (c.bias ? bias[j] : 0.0f), 0.0);
                ASSERT_NEAR(got, want, bound(row, w.data() + j * c.k, c.k)) << "row " << i << " column " << j;
                ASSERT_NEAR(unbiased[i * c.n + j], exact, bound(row, w.data() + j * c.k, c.k)) << "row " << i;
            }
        }
    }
}

// Depths whose exact sums pass 2^31 (127 x 127 x k does from k = 133,145): a row and a column of ones, whose
// int32 sum wrapped to a negative number, a row of -1 (its zero point times the column's sum as
// large), random rows and a row of zeros, on every unit this processor runs and through prepared
// weights: within the quantisation bound of the exact product, each row as its one-row run has it.
TEST(Int8Product, DepthsWhoseSumsPassThirtyTwoBitsKeepTheirExactSums) {
    for (const std::int64_t k : {std::int64_t{134'000}, std::int64_t{300'001}}) {
        constexpr std::int64_t m = 5, n = 5;
        std::mt19937 random(23);
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        std::vector<float> a(static_cast<std::size_t>(m * k)), w(static_cast<std::size_t>(n * k));
        for (std::int64_t p = 0; p < k; ++p) {
            a[p] = 1.0f;
            a[k + p] = -1.0f;
            a[2 * k + p] = value(random);
            a[3 * k + p] = 0.0f;
            a[4 * k + p] = std::fabs(value(random));
            w[p] = 1.0f;
            for (std::int64_t j = 1; j < n; ++j) w[j * k + p] = value(random) * static_cast<float>(j);
        }
        std::vector<std::uint8_t> packed(Int8Product::blockBytes(k), 0);
        Int8Product::packBlock(w.data(), n, k, packed.data());
        const std::int64_t ldq = Int8Product::rowBytes(k);
        std::vector<std::uint8_t> q(static_cast<std::size_t>(m * ldq));
        std::vector<float> scales(m);
        std::vector<std::int32_t> zeros(m);
        Int8Product::Outliers outliers;
        for (std::int64_t i = 0; i < m; ++i) {
            ASSERT_EQ(Int8Product::quantizeRow(a.data() + i * k, 1, k, q.data() + i * ldq, scales[i], zeros[i], outliers),
                      Int8Row::quantised) << "row " << i;
        }
        std::vector<double> exact(static_cast<std::size_t>(m * n));
        std::vector<double> allowed(exact.size());
        for (std::int64_t i = 0; i < m; ++i) {
            const std::vector<float> x(a.begin() + i * k, a.begin() + (i + 1) * k);
            for (std::int64_t j = 0; j < n; ++j) {
                for (std::int64_t p = 0; p < k; ++p) exact[i * n + j] += static_cast<double>(x[p]) * w[j * k + p];
                allowed[i * n + j] = bound(x, w.data() + j * k, k);
            }
        }
        for (const Int8Units units : {Int8Units::portable, Int8Units::avx2, Int8Units::avxVnni}) {
            if (!Int8Product::runs(units)) continue;
            std::vector<float> out(static_cast<std::size_t>(m * n));
            Int8Product::multiply(units, q.data(), ldq, scales.data(), zeros.data(), m, packed.data(), k, n, 1.0f, 0.0f,
                                  nullptr, out.data(), n);
            for (std::int64_t i = 0; i < m; ++i) {
                std::vector<float> one(static_cast<std::size_t>(n));
                Int8Product::multiply(units, q.data() + i * ldq, ldq, &scales[i], &zeros[i], 1, packed.data(), k, n, 1.0f,
                                      0.0f, nullptr, one.data(), n);
                for (std::int64_t j = 0; j < n; ++j) {
                    ASSERT_EQ(out[i * n + j], one[j]) << nameOf(units) << " k " << k << " row " << i << " column " << j;
                    ASSERT_NEAR(out[i * n + j], exact[i * n + j], allowed[i * n + j])
                        << nameOf(units) << " k " << k << " row " << i << " column " << j;
                }
            }
        }
        const auto prepared = PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, k, n, k,
                                                       PreparedWeights::Path::int8);
        ASSERT_EQ(prepared.path(), PreparedWeights::Path::int8);
        compute::ThreadPool pool(3);
        std::vector<float> out(static_cast<std::size_t>(m * n));
        prepared.multiply(pool, false, m, 1.0f, a.data(), k, 0.0f, out.data(), n);
        for (std::int64_t e = 0; e < m * n; ++e) ASSERT_NEAR(out[e], exact[e], allowed[e]) << "prepared, k " << k << " at " << e;
    }
}

// Rows of one product that differ in how int8 carries them: rows of random values (uniform,
// normal, a ReLU's output, one value five times the others', one-hot, zeros) stay in int8, and so
// does the worst row int8 keeps, one value seven times the others' (just under the coarse limit:
// 3 % of its output); rows where a few values far larger than the others leave those a step or
// two (one value 20 or 100 times the others, eight of ±100, two channels at ±20 and ±60 in a
// normal row, as a layer norm's output with outlier channels) are split: those values, and only
// those, are multiplied in float, the rest in int8 over its own range. Int8 lost a third of what
// such a row's small values add (6 to 8 % of the output); split, the outliers are as exact as the
// weights and the rest has a random row's int8 error, a part of the row's: 0.4 % where the
// outliers carry most of the row, 1.2 % for the two channels of ±20, which carry less than half
// of it. A row of twenty values of ±100 has more than a row may take out: multiplied in float as
// a whole (0.4 %). Each row as its one-row run has it, rows of A given as rows or as columns, on 1
// and 3 threads, with a bias and with beta over C.
TEST(Int8Product, RowsWithAFewLargeValuesAreSplitAndMatchTheirOneRowRuns) {
    constexpr std::int64_t k = 1024, n = 200;
    std::mt19937 random(31);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> w(static_cast<std::size_t>(n * k)), bias(static_cast<std::size_t>(n));
    for (float& e : w) e = value(random) / 32;
    for (float& e : bias) e = value(random);
    struct Row {
        const char* name;
        Int8Row form;
        std::vector<std::int32_t> taken;  // the depths of the values multiplied in float, for a split row
        double most;                      // the largest relative RMS error of the row's outputs
        std::function<float(std::int64_t p)> at;
    };
    const std::vector<Row> rows = {
        {"uniform", Int8Row::quantised, {}, 0.03, [&](std::int64_t) { return value(random); }},
        {"one 100x", Int8Row::split, {7}, 0.005, [&](std::int64_t p) { return p == 7 ? 100.0f : value(random); }},
        {"normal", Int8Row::quantised, {}, 0.03, [&](std::int64_t) { return normal(random); }},
        {"two channels 60x", Int8Row::split, {11, 700}, 0.01,
         [&](std::int64_t p) { return p == 11 ? 60.0f : p == 700 ? -60.0f : normal(random); }},
        {"ReLU of normal", Int8Row::quantised, {}, 0.03, [&](std::int64_t) { return std::max(0.0f, normal(random)); }},
        {"one 20x", Int8Row::split, {500}, 0.01, [&](std::int64_t p) { return p == 500 ? -20.0f : value(random); }},
        {"one 5x", Int8Row::quantised, {}, 0.03, [&](std::int64_t p) { return p == 500 ? 5.0f : value(random); }},
        {"one 7x, the worst kept", Int8Row::quantised, {}, 0.035, [&](std::int64_t p) { return p == 300 ? 7.0f : value(random); }},
        {"eight ±100", Int8Row::split, {3, 131, 259, 387, 515, 643, 771, 899}, 0.005,
         [&](std::int64_t p) { return p % 128 == 3 ? (p % 256 == 3 ? 100.0f : -100.0f) : value(random); }},
        {"one-hot", Int8Row::quantised, {}, 0.03, [&](std::int64_t p) { return p == 9 ? 1.0f : 0.0f; }},
        {"two channels 20x", Int8Row::split, {11, 700}, 0.015,
         [&](std::int64_t p) { return p == 11 ? 20.0f : p == 700 ? -20.0f : normal(random); }},
        {"twenty of ±100", Int8Row::coarse, {}, 0.01,
         [&](std::int64_t p) { return p % 51 == 5 ? (p % 102 == 5 ? 100.0f : -100.0f) : value(random); }},
        {"zeros", Int8Row::quantised, {}, 0.03, [&](std::int64_t) { return 0.0f; }},
        // Values a split takes out are first looked for among those beyond three times the row's
        // root mean square; here that leaves the choice open (the five of 10 are within it, and
        // the rest needs them out too) and every value is read again.
        {"one 1000x, five of 10 among small values", Int8Row::split, {40, 100, 300, 500, 700, 900}, 0.005,
         [&](std::int64_t p) { return p == 40 ? 1000.0f : p % 200 == 100 ? 10.0f : value(random) * 0.001f; }},
        // More values beyond it than are gathered (65 of 1 against a root mean square of a third):
        // read again, and only the one value that leaves them a coarse step taken out.
        {"sixty-five of 1 and one of -6.9", Int8Row::split, {1000}, 0.03,
         [&](std::int64_t p) { return p == 1000 ? -6.9f : p % 15 == 0 && p < 975 ? 1.0f : value(random) * 0.001f; }},
        // The most a row may take out, at depths no row before it takes: with those before, more
        // than a block's widened outlier weights keep at once.
        {"sixteen of ±100, the most taken out", Int8Row::split,
         {9, 73, 137, 201, 265, 329, 393, 457, 521, 585, 649, 713, 777, 841, 905, 969}, 0.005,
         [&](std::int64_t p) { return p % 64 == 9 ? (p % 128 == 9 ? 100.0f : -100.0f) : value(random); }},
    };
    const auto m = static_cast<std::int64_t>(rows.size());
    std::vector<float> a(static_cast<std::size_t>(m * k)), aT(a.size());
    for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t p = 0; p < k; ++p) aT[p * m + i] = a[i * k + p] = rows[i].at(p);
    }
    std::vector<std::uint8_t> q(static_cast<std::size_t>(Int8Product::rowBytes(k)));
    float scale = 0.0f;
    std::int32_t zero = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        for (const bool strided : {false, true}) {
            SCOPED_TRACE(std::string(rows[i].name) + (strided ? " strided" : ""));
            Int8Product::Outliers outliers;
            EXPECT_EQ(strided ? Int8Product::quantizeRow(aT.data() + i, m, k, q.data(), scale, zero, outliers)
                              : Int8Product::quantizeRow(a.data() + i * k, 1, k, q.data(), scale, zero, outliers),
                      rows[i].form);
            ASSERT_EQ(outliers.count, static_cast<int>(rows[i].taken.size()));
            for (int o = 0; o < outliers.count; ++o) {
                EXPECT_EQ(outliers.depth[o], rows[i].taken[o]);
                EXPECT_EQ(outliers.value[o], a[i * k + rows[i].taken[o]]);
                EXPECT_EQ(q[rows[i].taken[o]], zero) << "a value taken out counts as zero in int8";
            }
        }
    }
    const auto int8 = PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, k, n, k, PreparedWeights::Path::int8);
    ASSERT_EQ(int8.path(), PreparedWeights::Path::int8);
    for (const int threads : {1, 3}) {
        compute::ThreadPool pool(threads);
        for (const auto& [transA, beta] : {std::pair{false, false}, {true, true}, {false, true}}) {
            const std::vector<float> out =
                productWithBias(int8, pool, transA, m, transA ? aT.data() : a.data(), transA ? m : k, bias, beta);
            for (std::int64_t i = 0; i < m; ++i) {
                SCOPED_TRACE(std::string(rows[i].name) + (transA ? " transposed" : "") + (beta ? " beta 1" : " bias") +
                             " threads " + std::to_string(threads));
                const std::vector<float> alone = productWithBias(int8, pool, false, 1, a.data() + i * k, k, bias, beta);
                double error = 0.0, size = 0.0;
                for (std::int64_t j = 0; j < n; ++j) {
                    ASSERT_EQ(out[i * n + j], alone[j]) << "column " << j;
                    double exact = 0.0;
                    for (std::int64_t p = 0; p < k; ++p) exact += static_cast<double>(a[i * k + p]) * w[j * k + p];
                    error += std::pow(out[i * n + j] - bias[j] - exact, 2);
                    size += exact * exact;
                }
                const double relative = size > 0.0 ? std::sqrt(error / size) : std::sqrt(error);
                EXPECT_LT(relative, rows[i].most);
            }
        }
    }
}

// Rows and weights int8 cannot carry, against the float product of the same weights: a NaN
// anywhere in a row (not only in its last vector step), a row of NaN, an infinity of either sign,
// both, finite values of ±2e38 (whose range overflows a float), of ±1e35 (a range beyond 2^100),
// of ±1e-33 (one below 2^-100), subnormal values, zeros; a column holding a NaN weight, one of
// zeros, and one whose weight meets the row's infinity as an exact 0. The int8 product has NaN and
// infinities exactly where the float product has them (the same sign), and every other output
// within the weights' quantisation bound of the exact product, with a bias added and with beta = 1
// over C holding it; each row as its one-row run has it. Dense rows (their range scanned eight
// lanes at a time) and transposed ones (one by one), on 1 and 3 threads.
TEST(Int8Product, NonFiniteHugeAndSubnormalRowsKeepTheFloatProductsNanAndInfinities) {
    constexpr std::int64_t k = 259, n = 70;
    constexpr std::int64_t nanWeightColumn = 7, zeroColumn = 3, zeroAtInfinityColumn = 9, infinityAt = 100;
    std::mt19937 random(17);
    std::uniform_real_distribution<float> magnitude(0.01f, 0.05f), value(-1.0f, 1.0f);
    std::bernoulli_distribution negative(0.5);
    // Weights whose quantised sign and zeros are those of the weights themselves.
    std::vector<float> w(static_cast<std::size_t>(n * k));
    for (float& e : w) e = negative(random) ? -magnitude(random) : magnitude(random);
    for (std::int64_t p = 0; p < k; ++p) w[zeroColumn * k + p] = 0.0f;
    w[nanWeightColumn * k + 11] = std::nanf("");
    w[zeroAtInfinityColumn * k + infinityAt] = 0.0f;
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        std::function<float(std::int64_t p)> at;
    };
    const std::vector<Row> rows = {
        {"ordinary", [&](std::int64_t) { return value(random); }},
        {"one NaN early", [&](std::int64_t p) { return p == 5 ? std::nanf("") : value(random); }},
        {"one NaN last", [&](std::int64_t p) { return p == k - 1 ? std::nanf("") : value(random); }},
        {"+inf", [&](std::int64_t p) { return p == infinityAt ? inf : value(random); }},
        {"-inf", [&](std::int64_t p) { return p == infinityAt ? -inf : value(random); }},
        {"+inf and -inf", [&](std::int64_t p) { return p == infinityAt ? inf : p == 200 ? -inf : value(random); }},
        {"every value NaN", [&](std::int64_t) { return std::nanf(""); }},
        {"±2e38", [&](std::int64_t p) { return p < 8 ? (p % 2 ? -2e38f : 2e38f) : value(random); }},
        {"2e38 only", [&](std::int64_t p) { return p < 4 ? 2e38f : 0.0f; }},
        {"±1e35", [&](std::int64_t) { return value(random) * 1e35f; }},
        {"±1e-33", [&](std::int64_t) { return value(random) * 1e-33f; }},
        {"subnormal", [&](std::int64_t) { return value(random) * 1e-40f; }},
        {"zeros", [&](std::int64_t) { return 0.0f; }},
    };
    const auto m = static_cast<std::int64_t>(rows.size());
    std::vector<float> a(static_cast<std::size_t>(m * k)), bias(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t p = 0; p < k; ++p) a[i * k + p] = rows[i].at(p);
    }
    for (float& b : bias) b = value(random);
    std::vector<float> aT(a.size());  // the same rows as columns
    for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t p = 0; p < k; ++p) aT[p * m + i] = a[i * k + p];
    }
    const auto int8 = PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, k, n, k, PreparedWeights::Path::int8);
    const auto fp32 = PreparedWeights::prepare(w.data(), PreparedWeights::Source::fp32, true, k, n, k, PreparedWeights::Path::fp32);
    ASSERT_EQ(int8.path(), PreparedWeights::Path::int8);
    for (const int threads : {1, 3}) {
        compute::ThreadPool pool(threads);
        for (const auto& [transA, beta] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
            const std::vector<float> floats = productWithBias(fp32, pool, false, m, a.data(), k, bias, beta);
            const std::vector<float> out =
                productWithBias(int8, pool, transA, m, transA ? aT.data() : a.data(), transA ? m : k, bias, beta);
            for (std::int64_t i = 0; i < m; ++i) {
                const std::vector<float> x(a.begin() + i * k, a.begin() + (i + 1) * k);
                const std::vector<float> alone = productWithBias(int8, pool, false, 1, x.data(), k, bias, beta);
                for (std::int64_t j = 0; j < n; ++j) {
                    SCOPED_TRACE(std::string(rows[i].name) + " column " + std::to_string(j) + (transA ? " transposed" : "") +
                                 (beta ? " beta 1" : " bias") + " threads " + std::to_string(threads));
                    const float want = floats[i * n + j], got = out[i * n + j];
                    ASSERT_TRUE(got == alone[j] || (std::isnan(got) && std::isnan(alone[j])))
                        << got << " where its one-row run has " << alone[j];
                    ASSERT_EQ(std::isnan(got), std::isnan(want)) << got << " where the float product has " << want;
                    ASSERT_EQ(std::isinf(got), std::isinf(want)) << got << " where the float product has " << want;
                    if (!std::isfinite(want)) {
                        if (std::isinf(want)) {
                            ASSERT_EQ(got, want);
                        }
                        continue;
                    }
                    double exact = bias[j];
                    double weightsOnly = 0.0;
                    float largest = 0.0f;
                    for (std::int64_t p = 0; p < k; ++p) largest = std::max(largest, std::fabs(w[j * k + p]));
                    for (std::int64_t p = 0; p < k; ++p) {
                        exact += static_cast<double>(x[p]) * w[j * k + p];
                        weightsOnly += std::fabs(x[p]) * (largest / 127.0) / 2;
                    }
                    // Rows int8 carries: within the quantisation bound; the others are computed
                    // from the dequantised weights and carry only the weights' steps.
                    float low = 0.0f, high = 0.0f;
                    for (float v : x) low = std::min(low, v), high = std::max(high, v);
                    const bool carried = static_cast<double>(high) - low <= 0x1p100 && (high - low == 0.0f || high - low >= 0x1p-100f);
                    const double allowed = carried ? bound(x, w.data() + j * k, k)
                                                   : weightsOnly * 1.001 + std::fabs(exact) * 1e-6 + 1e-44;
                    ASSERT_NEAR(got, exact, allowed);
                }
            }
        }
    }
}

}  // namespace
