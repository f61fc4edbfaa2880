#include "Sonaric/Support/VectorMath.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace sonaric {
namespace {

TEST(VectorMathTest, LogSumExpIsStableAndHandlesEmptyAndInfiniteInput) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        float expected;
    };
    const Case cases[] = {
        {{0, 0}, 0.6931472f},
        {{1000, 1000}, 1000.6931f},
        {{-inf, 0}, 0.0f},
        {{-1, 3, 2}, 3.3265626f},
    };
    for (const auto& c : cases) EXPECT_NEAR(logSumExp(c.values), c.expected, 1e-4f);
    EXPECT_EQ(logSumExp(std::vector<float>{}), -inf);
    EXPECT_EQ(logSumExp(std::vector<float>{-inf, -inf}), -inf);
}

TEST(VectorMathTest, MatrixVectorProductMultipliesRowsAndRefusesMismatchedLengths) {
    EXPECT_EQ(matrixVectorProduct({{1, 2}, {3, 4}}, std::vector<float>{1, 1}), (std::vector<float>{3, 7}));
    EXPECT_EQ(matrixVectorProduct({{}, {}}, std::vector<float>{}), (std::vector<float>{0, 0}));
    EXPECT_TRUE(matrixVectorProduct({}, std::vector<float>{1}).empty());
    EXPECT_THROW(matrixVectorProduct({{1, 2}}, std::vector<float>{1}), std::invalid_argument);
    EXPECT_THROW(matrixVectorProduct({{1, 2}, {1}}, std::vector<float>{1, 1}), std::invalid_argument);
}

}  // namespace
}  // namespace sonaric
