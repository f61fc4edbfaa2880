#include "Platform/Compute/RowKernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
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
                    if (isa == rows::Isa::avx2) EXPECT_EQ(0, std::memcmp(y.data(), scalar.data(), size * sizeof(float)));
                    std::vector<float> inPlace = x;
                    rows::layerNorm(isa, inPlace.data(), inPlace.data(), size, 1e-5f, g, b);
                    EXPECT_EQ(0, std::memcmp(y.data(), inPlace.data(), size * sizeof(float)));
                }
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
            if (isa == rows::Isa::avx512) EXPECT_EQ(got, avx2);
        }
        if (size == 0) EXPECT_EQ(rows::dot(a.data(), b.data(), 0), 0.0f);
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
}
