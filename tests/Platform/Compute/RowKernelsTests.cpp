#include "Platform/Compute/RowKernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rows = compute::rows;

namespace {

// Every path this processor (under the MURMLY_CPU cap) can run.
std::vector<rows::Isa> paths() {
    std::vector<rows::Isa> all{rows::Isa::scalar};
    if (rows::widest() != rows::Isa::scalar) all.push_back(rows::Isa::avx2);
    if (rows::widest() == rows::Isa::avx512) all.push_back(rows::Isa::avx512);
    return all;
}

const char* name(rows::Isa isa) {
    return isa == rows::Isa::avx512 ? "avx512" : isa == rows::Isa::avx2 ? "avx2" : "scalar";
}

// The layer norm in long double, for the tolerance.
std::vector<double> reference(const std::vector<float>& x, float eps, const float* scale, const float* shift) {
    long double sum = 0;
    for (float v : x) sum += v;
    const long double mean = sum / x.size();
    long double sq = 0;
    for (float v : x) sq += (v - mean) * (v - mean);
    const long double inv = 1.0L / std::sqrt(sq / x.size() + eps);
    std::vector<double> y(x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        long double v = (x[k] - mean) * inv;
        if (scale) v *= scale[k];
        if (shift) v += shift[k];
        y[k] = static_cast<double>(v);
    }
    return y;
}

}  // namespace

// Rows of every length around the vector widths, far from zero with a small spread (where the
// mean's precision shows), with and without scale and shift, in place and not: each path within
// a few float steps of a long-double reference, and the scalar and AVX2 paths to the bit.
TEST(RowKernelsTest, LayerNormOnEveryPath) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const std::int64_t size : {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 100, 1027}) {
        for (const float offset : {0.0f, 1000.0f}) {
            std::vector<float> x(size), scale(size), shift(size);
            for (auto& v : x) v = offset + normal(random);
            for (auto& v : scale) v = normal(random);
            for (auto& v : shift) v = normal(random);
            for (const int affine : {0, 1, 2, 3}) {
                const float* g = affine & 1 ? scale.data() : nullptr;
                const float* b = affine & 2 ? shift.data() : nullptr;
                const std::vector<double> want = reference(x, 1e-5f, g, b);
                std::vector<float> scalar(size);
                rows::layerNorm(rows::Isa::scalar, x.data(), scalar.data(), size, 1e-5f, g, b);
                for (const rows::Isa isa : paths()) {
                    SCOPED_TRACE(std::string(name(isa)) + " size " + std::to_string(size) + " offset " + std::to_string(offset) +
                                 " affine " + std::to_string(affine));
                    std::vector<float> y(size);
                    rows::layerNorm(isa, x.data(), y.data(), size, 1e-5f, g, b);
                    for (std::int64_t k = 0; k < size; ++k) {
                        const double tolerance = 2e-6 * (1.0 + std::abs(want[k])) * (offset > 0 ? 8 : 1);
                        ASSERT_NEAR(y[k], want[k], tolerance) << "at " << k;
                    }
                    if (isa == rows::Isa::avx2) {
                        EXPECT_EQ(0, std::memcmp(y.data(), scalar.data(), size * sizeof(float)));
                    }
                    std::vector<float> inPlace = x;
                    rows::layerNorm(isa, inPlace.data(), inPlace.data(), size, 1e-5f, g, b);
                    EXPECT_EQ(0, std::memcmp(y.data(), inPlace.data(), size * sizeof(float)));
                }
            }
        }
    }
    // Epsilon 0 and rows so close to zero that one float cannot hold the inverse of their spread,
    // as rows and as the columns of a block.
    for (const std::int64_t size : {2, 16, 17}) {
        std::vector<float> x(size);
        for (std::int64_t k = 0; k < size; ++k) x[k] = (k % 2 ? -1e-39f : 1e-39f) * static_cast<float>(1 + k % 3);
        const std::vector<double> want = reference(x, 0.0f, nullptr, nullptr);
        for (const rows::Isa isa : paths()) {
            SCOPED_TRACE(std::string(name(isa)) + " tiny row of " + std::to_string(size));
            std::vector<float> y(size), columns(size * 2);
            rows::layerNorm(isa, x.data(), y.data(), size, 0.0f, nullptr, nullptr);
            for (std::int64_t k = 0; k < size; ++k) columns[2 * k] = columns[2 * k + 1] = x[k];
            rows::layerNormColumns(isa, columns.data(), columns.data(), size, 2, 2, 0.0f, nullptr, nullptr);
            for (std::int64_t k = 0; k < size; ++k) {
                ASSERT_NEAR(y[k], want[k], 2e-6 * (1.0 + std::abs(want[k]))) << "at " << k;
                ASSERT_NEAR(columns[2 * k], want[k], 2e-6 * (1.0 + std::abs(want[k]))) << "column at " << k;
            }
        }
    }
}

// Lengths around the accumulators' widths: each path within float rounding of a double sum, the
// AVX-512 and AVX2 paths to the bit.
TEST(RowKernelsTest, DotOnEveryPath) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const std::int64_t size : {0, 1, 7, 8, 9, 31, 32, 33, 40, 64, 100, 1500}) {
        std::vector<float> a(size), b(size);
        for (auto& v : a) v = uniform(random);
        for (auto& v : b) v = uniform(random);
        double want = 0.0, magnitude = 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            want += static_cast<double>(a[k]) * b[k];
            magnitude += std::abs(static_cast<double>(a[k]) * b[k]);
        }
        float avx2 = 0.0f;
        for (const rows::Isa isa : paths()) {
            SCOPED_TRACE(std::string(name(isa)) + " size " + std::to_string(size));
            const float got = rows::dot(isa, a.data(), b.data(), size);
            EXPECT_NEAR(got, want, 1e-6 * (1.0 + magnitude));
            if (isa == rows::Isa::avx2) avx2 = got;
            if (isa == rows::Isa::avx512) {
                EXPECT_EQ(got, avx2);
            }
        }
        if (size == 0) {
            EXPECT_EQ(rows::dot(a.data(), b.data(), 0), 0.0f);
        }
    }
}

// The dispatched call takes the widest path.
TEST(RowKernelsTest, DispatchTakesTheWidestPath) {
    std::vector<float> x(40), widest(40), dispatched(40);
    for (std::size_t k = 0; k < x.size(); ++k) x[k] = std::sin(static_cast<float>(k) * 0.37f) * 3.0f + 0.5f;
    rows::layerNorm(rows::widest(), x.data(), widest.data(), 40, 1e-6f, nullptr, nullptr);
    rows::layerNorm(x.data(), dispatched.data(), 40, 1e-6f, nullptr, nullptr);
    EXPECT_EQ(0, std::memcmp(widest.data(), dispatched.data(), sizeof(float) * 40));
    EXPECT_EQ(rows::dot(x.data(), widest.data(), 40), rows::dot(rows::widest(), x.data(), widest.data(), 40));
    EXPECT_EQ(rows::logSumExp(x.data(), 40), rows::logSumExp(rows::widest(), x.data(), 40, 1));
    std::vector<float> soft = x, softWidest = x;
    rows::softmax(soft.data(), 40);
    rows::softmax(rows::widest(), softWidest.data(), 40, 1.0f);
    EXPECT_EQ(0, std::memcmp(soft.data(), softWidest.data(), sizeof(float) * 40));
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Rows that differ in what they test the kernels on: lengths around every vector width, large and
// small magnitudes, masked (-inf) entries, a zero row and non-numbers.
std::vector<std::vector<float>> testRows() {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<std::vector<float>> all{
        {1.0f, 2.0f, 3.0f},
        {-kInf, 0.0f, -kInf, 0.0f, 1.5f},  // masked positions
        {1000.0f, 1000.0f},                // no overflow: the maximum is taken off
        {-kInf, -kInf, -kInf},
        {1.0f, kNan, 2.0f},
        {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const std::int64_t size : {1, 7, 8, 9, 15, 16, 17, 31, 33, 300, 1001}) {
        for (const float magnitude : {1e-20f, 1.0f, 30.0f, 1e20f}) {
            std::vector<float> row(size);
            for (auto& v : row) v = magnitude * normal(random);
            if (size > 8 && magnitude == 30.0f) row[size / 3] = row[size - 1] = -kInf;  // masked attention scores
            all.push_back(std::move(row));
        }
    }
    return all;
}

bool hasNan(const std::vector<float>& row) {
    return std::any_of(row.begin(), row.end(), [](float v) { return std::isnan(v); });
}

// softmax(scale x) in long double; empty when the formula gives NaN.
std::vector<double> softmaxReference(const std::vector<float>& x, float scale) {
    if (hasNan(x) || std::all_of(x.begin(), x.end(), [](float v) { return v == -kInf; })) return {};
    const long double m = *std::max_element(x.begin(), x.end());
    long double sum = 0;
    for (float v : x) sum += std::exp(scale * (v - m));
    std::vector<double> p;
    for (float v : x) p.push_back(static_cast<double>(std::exp(scale * (v - m)) / sum));
    return p;
}

void expectSoftmax(const float* p, std::int64_t stride, const std::vector<double>& want, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const float got = p[k * stride];
        if (want.empty()) {
            ASSERT_TRUE(std::isnan(got)) << "at " << k;
        } else {
            ASSERT_NEAR(got, want[k], 2e-6 * want[k] + 1e-7) << "at " << k;
        }
    }
}

}  // namespace

// Each row on each path against the long-double formula, the row's largest value returned, and
// its numerators over their sum the same bits; then
// all rows of one length as the columns of a strided block (with values between the columns that
// must stay), each column as its own one-row run on the same path gives it.
TEST(RowKernelsTest, SoftmaxOnEveryPath) {
    const std::vector<std::vector<float>> all = testRows();
    for (const rows::Isa isa : paths()) {
        for (const float scale : {1.0f, 0.125f}) {
            for (std::size_t r = 0; r < all.size(); ++r) {
                const std::vector<float>& x = all[r];
                SCOPED_TRACE(std::string(name(isa)) + " row " + std::to_string(r) + " scale " + std::to_string(scale));
                std::vector<float> p = x;
                const float max = rows::softmax(isa, p.data(), static_cast<std::int64_t>(p.size()), scale);
                if (!hasNan(x)) {
                    EXPECT_EQ(max, *std::max_element(x.begin(), x.end()));
                }
                expectSoftmax(p.data(), 1, softmaxReference(x, scale), x.size());
                // The numerators alone, and their sum: the softmax is exactly their quotient.
                std::vector<float> e = x;
                const float sum = rows::softmaxNumerators(isa, e.data(), static_cast<std::int64_t>(e.size()), scale);
                if (hasNan(x)) continue;
                const float inverse = 1.0f / sum;
                for (std::size_t k = 0; k < x.size(); ++k) {
                    if (sum == 0.0f) {
                        ASSERT_EQ(e[k], 0.0f) << "all -inf, at " << k;
                    }
                    else ASSERT_EQ(e[k] * inverse, p[k]) << "at " << k;
                }
            }
            // Columns: 70 of 33 values (beyond one block of 64), 3 values of padding between rows.
            constexpr std::int64_t count = 33, columns = 70, stride = columns + 3;
            std::vector<std::vector<float>> column;
            for (const auto& x : all) {
                if (static_cast<std::int64_t>(x.size()) == count) column.push_back(x);
            }
            column.push_back(std::vector<float>(count, -kInf));
            std::vector<float> block(count * stride, 42.0f);
            for (std::int64_t c = 0; c < columns; ++c) {
                const std::vector<float>& x = column[c % column.size()];
                for (std::int64_t k = 0; k < count; ++k) block[k * stride + c] = x[k] * (1.0f + 0.01f * c);
            }
            std::vector<float> original = block;
            rows::softmaxColumns(isa, block.data(), count, stride, columns, scale);
            for (std::int64_t c = 0; c < columns; ++c) {
                SCOPED_TRACE(std::string(name(isa)) + " column " + std::to_string(c));
                std::vector<float> one(count);
                for (std::int64_t k = 0; k < count; ++k) one[k] = original[k * stride + c];
                rows::softmax(isa, one.data(), count, scale);
                for (std::int64_t k = 0; k < count; ++k) {
                    const float got = block[k * stride + c];
                    if (std::isnan(one[k])) {
                        ASSERT_TRUE(std::isnan(got)) << "at " << k;
                    }
                    else ASSERT_NEAR(got, one[k], 4e-7f * one[k] + 1e-9f) << "at " << k;
                }
            }
            for (std::int64_t k = 0; k < count; ++k) {
                for (std::int64_t c = columns; c < stride; ++c) ASSERT_EQ(block[k * stride + c], 42.0f);
            }
        }
    }
}

// Each row on each path against the long-double formula (-inf for none or all -inf, +inf for a
// +inf, NaN for a NaN); the row read `stride` apart gives the same bits.
TEST(RowKernelsTest, LogSumExpOnEveryPath) {
    std::vector<std::vector<float>> all = testRows();
    all.push_back({});
    all.push_back({1.0f, kInf, -kInf});
    // A NaN beside rows whose maximum is infinite, before the last lanes of the maximum.
    for (const std::size_t size : {16, 17, 41}) {
        std::vector<float> masked(size, -kInf), infinite(size, 0.0f);
        masked[0] = infinite[0] = kNan;
        infinite[1] = kInf;
        all.push_back(masked);
        all.push_back(infinite);
        masked[0] = -kInf;
        masked[size / 2] = kNan;
        all.push_back(masked);
    }
    for (const rows::Isa isa : paths()) {
        for (std::size_t r = 0; r < all.size(); ++r) {
            const std::vector<float>& x = all[r];
            SCOPED_TRACE(std::string(name(isa)) + " row " + std::to_string(r));
            const auto n = static_cast<std::int64_t>(x.size());
            const float got = rows::logSumExp(isa, x.data(), n, 1);
            if (hasNan(x)) {
                EXPECT_TRUE(std::isnan(got));
            } else if (x.empty() || std::all_of(x.begin(), x.end(), [](float v) { return v == -kInf; })) {
                EXPECT_EQ(got, -kInf);
            } else if (std::find(x.begin(), x.end(), kInf) != x.end()) {
                EXPECT_EQ(got, kInf);
            } else {
                const long double m = *std::max_element(x.begin(), x.end());
                long double sum = 0;
                for (float v : x) sum += std::exp(static_cast<long double>(v) - m);
                const double want = static_cast<double>(m + std::log(sum));
                EXPECT_NEAR(got, want, 3e-7 * (1.0 + std::abs(want)));
            }
            std::vector<float> spread(x.size() * 3, 1e30f);
            for (std::size_t k = 0; k < x.size(); ++k) spread[3 * k] = x[k];
            const float strided = rows::logSumExp(isa, spread.data(), n, 3);
            EXPECT_TRUE(std::memcmp(&strided, &got, sizeof got) == 0) << strided << " against " << got;
        }
    }
}

// Each row on each path and with either guard against the long-double formula (a zero row stays
// zero, squares that a float would flush or overflow are exact in double), in place and not.
TEST(RowKernelsTest, L2NormalizeOnEveryPath) {
    const std::vector<std::vector<float>> all = testRows();
    for (const rows::Isa isa : paths()) {
        for (const rows::NormGuard guard : {rows::NormGuard::underRoot, rows::NormGuard::leastNorm}) {
            for (std::size_t r = 0; r < all.size(); ++r) {
                const std::vector<float>& x = all[r];
                if (std::any_of(x.begin(), x.end(), [](float v) { return std::isinf(v); })) continue;
                SCOPED_TRACE(std::string(name(isa)) + " row " + std::to_string(r) + " guard " + std::to_string(static_cast<int>(guard)));
                const auto n = static_cast<std::int64_t>(x.size());
                const float eps = guard == rows::NormGuard::underRoot ? 1e-6f : 1e-12f;
                std::vector<float> y(x.size());
                rows::l2Normalize(isa, x.data(), y.data(), n, eps, guard);
                long double sq = 0;
                for (float v : x) sq += static_cast<long double>(v) * v;
                const long double divisor = guard == rows::NormGuard::underRoot ? std::sqrt(sq + eps) : std::max<long double>(std::sqrt(sq), eps);
                for (std::int64_t k = 0; k < n; ++k) {
                    if (hasNan(x)) {
                        ASSERT_TRUE(std::isnan(y[k]));
                        continue;
                    }
                    const double want = static_cast<double>(x[k] / divisor);
                    ASSERT_NEAR(y[k], want, 3e-7 * std::abs(want) + 1e-30) << "at " << k;
                }
                std::vector<float> inPlace = x;
                rows::l2Normalize(isa, inPlace.data(), inPlace.data(), n, eps, guard);
                EXPECT_EQ(0, std::memcmp(inPlace.data(), y.data(), x.size() * sizeof(float)));
            }
            // Epsilon 0 and rows so small that one float cannot hold the inverse of their norm.
            std::vector<std::vector<float>> tiny = {std::vector<float>(16, 1e-40f), {1e-39f, 0.0f, 0.0f}, {-3e-45f}};
            tiny.emplace_back(33);
            for (std::size_t k = 0; k < tiny.back().size(); ++k) tiny.back()[k] = (k % 2 ? -1.0f : 2.0f) * 1e-41f * (k + 1);
            for (const auto& x : tiny) {
                SCOPED_TRACE(std::string(name(isa)) + " tiny row of " + std::to_string(x.size()) + " guard " +
                             std::to_string(static_cast<int>(guard)));
                std::vector<float> y(x.size());
                rows::l2Normalize(isa, x.data(), y.data(), static_cast<std::int64_t>(x.size()), 0.0f, guard);
                long double sq = 0;
                for (float v : x) sq += static_cast<long double>(v) * v;
                for (std::size_t k = 0; k < x.size(); ++k) {
                    const double want = static_cast<double>(x[k] / std::sqrt(sq));
                    ASSERT_NEAR(y[k], want, 3e-7 * std::abs(want) + 1e-30) << "at " << k;
                }
            }
        }
    }
}

// Columns that differ (offsets far from zero, spreads from tiny to large, a constant one), 70 of
// them (beyond one block of 64) with padding between the rows, with and without scale and shift,
// in place and not: each column on each path as a one-row layer norm of it gives it.
TEST(RowKernelsTest, LayerNormColumnsMatchOneRowRuns) {
    std::mt19937 random(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const std::int64_t size : {1, 9, 33}) {
        constexpr std::int64_t columns = 70, stride = columns + 3;
        std::vector<float> x(size * stride, 42.0f), scale(size), shift(size);
        for (std::int64_t k = 0; k < size; ++k) {
            for (std::int64_t c = 0; c < columns; ++c) {
                const float spread = c % 7 == 6 ? 0.0f : std::pow(10.0f, static_cast<float>(c % 7) - 3.0f);
                x[k * stride + c] = (c % 2 ? 1000.0f : 0.0f) + spread * normal(random);
            }
            scale[k] = normal(random);
            shift[k] = normal(random);
        }
        for (const rows::Isa isa : paths()) {
            for (const bool affine : {false, true}) {
                SCOPED_TRACE(std::string(name(isa)) + " size " + std::to_string(size) + " affine " + std::to_string(affine));
                const float* g = affine ? scale.data() : nullptr;
                const float* b = affine ? shift.data() : nullptr;
                std::vector<float> y(x.size(), 42.0f);
                rows::layerNormColumns(isa, x.data(), y.data(), size, stride, columns, 1e-5f, g, b);
                std::vector<float> inPlace = x;
                rows::layerNormColumns(isa, inPlace.data(), inPlace.data(), size, stride, columns, 1e-5f, g, b);
                EXPECT_EQ(0, std::memcmp(inPlace.data(), y.data(), x.size() * sizeof(float)));
                for (std::int64_t c = 0; c < columns; ++c) {
                    std::vector<float> one(size), want(size);
                    for (std::int64_t k = 0; k < size; ++k) one[k] = x[k * stride + c];
                    rows::layerNorm(isa, one.data(), want.data(), size, 1e-5f, g, b);
                    for (std::int64_t k = 0; k < size; ++k) {
                        ASSERT_NEAR(y[k * stride + c], want[k], 1e-5 * (1.0 + std::abs(want[k]))) << "column " << c << " at " << k;
                    }
                }
                for (std::int64_t k = 0; k < size; ++k) {
                    for (std::int64_t c = columns; c < stride; ++c) ASSERT_EQ(y[k * stride + c], 42.0f);
                }
            }
        }
    }
}
