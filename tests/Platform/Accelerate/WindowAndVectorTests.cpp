#include "Platform/Accelerate/Vector.hpp"
#include "Platform/Accelerate/Window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using accelerate::WindowSymmetry;

TEST(HannWindow, FollowsItsDefinitionForBothSymmetries) {
    struct Case {
        std::size_t length;
        WindowSymmetry symmetry;
        double period;
    };
    for (const Case c : {Case{400, WindowSymmetry::symmetric, 399.0}, Case{400, WindowSymmetry::periodic, 400.0},
                         Case{2, WindowSymmetry::symmetric, 1.0}, Case{5, WindowSymmetry::periodic, 5.0}}) {
        const auto w = accelerate::hannWindow(c.length, c.symmetry);
        ASSERT_EQ(w.size(), c.length);
        for (std::size_t n = 0; n < c.length; ++n) {
            const double expected = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / c.period));
            EXPECT_NEAR(w[n], expected, 1e-7) << "length " << c.length << " n " << n;
        }
    }
    const auto symmetric = accelerate::hannWindow(400, WindowSymmetry::symmetric);
    EXPECT_EQ(symmetric.front(), 0.0f);
    EXPECT_NEAR(symmetric.back(), 0.0f, 1e-7);
    const auto periodic = accelerate::hannWindow(400, WindowSymmetry::periodic);
    EXPECT_EQ(periodic[200], 1.0f);  // the peak sits at length / 2
    EXPECT_EQ(periodic[1], periodic[399]);
}

TEST(HannWindow, HandlesDegenerateLengths) {
    EXPECT_TRUE(accelerate::hannWindow(0, WindowSymmetry::symmetric).empty());
    EXPECT_EQ(accelerate::hannWindow(1, WindowSymmetry::symmetric), std::vector<float>{1.0f});
    EXPECT_EQ(accelerate::hannWindow(1, WindowSymmetry::periodic), std::vector<float>{1.0f});
}

TEST(VectorOperations, ComputeTheirElementwiseResults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> a = {1.0f, -2.0f, 3.0f, 4.0f, 5.0f, -6.0f, 7.0f};
    const std::vector<float> b = {0.5f, 0.5f, 2.0f, -1.0f, 0.0f, 1.0f, 1.0f};

    std::vector<float> product(a.size());
    accelerate::multiply(a.data(), b.data(), product.data(), a.size());
    EXPECT_EQ(product, (std::vector<float>{0.5f, -1.0f, 6.0f, -4.0f, 0.0f, -6.0f, 7.0f}));
    EXPECT_EQ(accelerate::dot(a.data(), b.data(), a.size()), 0.5f - 1.0f + 6.0f - 4.0f + 0.0f - 6.0f + 7.0f);
    EXPECT_EQ(accelerate::dot(a.data(), b.data(), 0), 0.0f);

    EXPECT_EQ(accelerate::maximum(a.data(), a.size()), 7.0f);
    EXPECT_EQ(accelerate::maximum(a.data(), 0), -std::numeric_limits<float>::infinity());
    const std::vector<float> withNaN = {nan, -3.0f, nan};
    EXPECT_EQ(accelerate::maximum(withNaN.data(), withNaN.size()), -3.0f);

    std::vector<float> clipped = {-5.0f, 0.5f, 5.0f, nan};
    accelerate::clip(clipped.data(), 0.0f, 1.0f, clipped.data(), clipped.size());
    EXPECT_EQ(clipped[0], 0.0f);
    EXPECT_EQ(clipped[1], 0.5f);
    EXPECT_EQ(clipped[2], 1.0f);
    EXPECT_TRUE(std::isnan(clipped[3]));
}

}  // namespace
