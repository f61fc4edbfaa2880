#include "Platform/Compute/VectorMath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace vm = compute::vectormath;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Inputs every function must handle: the special values, the edges of each formula's ranges
// (polynomial to exponential switch points, overflow, subnormal results) and a dense sweep.
std::vector<float> inputs() {
    std::vector<float> x{0.0f,    -0.0f,   kInf,    -kInf,   kNan,     1e-30f,  -1e-30f,  1e-6f,   -1e-6f,
                         0.624f,  0.626f,  -0.625f, 0.999f,  1.0f,     1.001f,  -1.0f,    3.99f,   4.0f,
                         4.01f,   -5.0f,   9.0f,    -9.5f,   20.0f,    -20.0f,  80.0f,    88.72f,  88.73f,
                         89.5f,   -87.0f,  -87.5f,  -95.0f,  -103.0f,  -104.5f, -200.0f,  1e30f,   -1e30f,
                         std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (float v = -30.0f; v <= 30.0f; v += 0.0137f) x.push_back(v);
    return x;
}

// Distance in representable floats; NaN matches NaN only.
std::int64_t ulps(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    if (a == b) return 0;
    const auto key = [](float v) {
        std::int32_t i;
        std::memcpy(&i, &v, sizeof i);
        return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
    };
    return std::llabs(key(a) - key(b));
}

struct Case {
    const char* name;
    void (*vector)(const float*, float*, std::size_t);
    double (*reference)(double);
    std::int64_t maxUlps;
};

const Case kCases[] = {
    {"exp", vm::exp, [](double v) { return std::exp(v); }, 2},
    {"sigmoid", vm::sigmoid, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }, 3},
    {"silu", vm::silu, [](double v) { return v / (1.0 + std::exp(-v)); }, 3},
    {"tanh", vm::tanh, [](double v) { return std::tanh(v); }, 4},
    {"erf", vm::erf, [](double v) { return std::erf(v); }, 4},
};

class VectorMath : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!vm::useImplementation(GetParam())) GTEST_SKIP() << GetParam() << " is not available on this processor";
    }
    void TearDown() override {
        for (const char* name : {"avx512", "avx2", "portable"}) {
            if (vm::useImplementation(name)) break;
        }
    }
};

// Each function against the double-precision formula rounded to float: within a few ulps for
// results of normal magnitude, within the smallest normal float below it, and the same special
// value (inf, NaN, signed zero aside) where the formula gives one. Odd lengths exercise the loop
// tails, and the in-place call must give the same result.
TEST_P(VectorMath, FunctionsAgreeWithTheDoublePrecisionFormula) {
    const std::vector<float> x = inputs();
    for (const Case& c : kCases) {
        for (const std::size_t n : {x.size(), std::size_t{7}}) {
            std::vector<float> y(n);
            c.vector(x.data(), y.data(), n);
            std::vector<float> inPlace(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
            c.vector(inPlace.data(), inPlace.data(), n);
            for (std::size_t k = 0; k < n; ++k) {
                const float want = static_cast<float>(c.reference(x[k]));
                const bool tiny = std::fabs(want) < std::numeric_limits<float>::min();
                if (tiny) {
                    EXPECT_LE(std::fabs(y[k] - want), std::numeric_limits<float>::min()) << c.name << "(" << x[k] << ")";
                } else {
                    EXPECT_LE(ulps(y[k], want), c.maxUlps) << c.name << "(" << x[k] << ") = " << y[k] << ", want " << want;
                }
                EXPECT_EQ(ulps(inPlace[k], y[k]), 0) << c.name << " in place at " << x[k];
            }
        }
    }
}

// The exact GELU: erf's error scaled by x / 2, so within a few ulps of |x| absolute (the
// negative side, where the result is tiny, loses its relative precision to 1 + erf).
TEST_P(VectorMath, GeluAgreesWithTheErfFormula) {
    const std::vector<float> x = inputs();
    std::vector<float> y(x.size());
    vm::gelu(x.data(), y.data(), x.size());
    std::vector<float> inPlace = x;
    vm::gelu(inPlace.data(), inPlace.data(), inPlace.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
        const double v = x[k];
        const auto want = static_cast<float>(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
        if (!std::isfinite(want)) {
            EXPECT_EQ(ulps(y[k], want), 0) << "gelu(" << x[k] << ") = " << y[k];
        } else {
            EXPECT_NEAR(y[k], want, 4e-7f * std::max(1.0f, std::fabs(x[k]))) << "gelu(" << x[k] << ")";
        }
        EXPECT_EQ(ulps(inPlace[k], y[k]), 0) << "gelu in place at " << x[k];
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, VectorMath, testing::Values("avx512", "avx2", "portable"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace

TEST(VectorMathDispatch, PicksTheWidestAvailableImplementation) {
    const std::string name = vm::implementation();
    EXPECT_TRUE(name == "avx512" || name == "avx2" || name == "portable") << name;
    EXPECT_TRUE(vm::useImplementation("portable"));
    EXPECT_FALSE(vm::useImplementation("sse9"));
    EXPECT_STREQ(vm::implementation(), "portable");
    EXPECT_TRUE(vm::useImplementation(name));
}
