#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/Transpose.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Whole 16 x 16 blocks, edges of every width and height, a single value, and leading
// dimensions wider than the matrix on both sides; what lies between the rows stays untouched.
TEST(Transpose, FloatsAndBfloat16MatchIndexArithmetic) {
    struct Case {
        std::int64_t rows, columns, fromLd, toLd;
    };
    for (const Case& c : {Case{16, 16, 16, 16}, Case{32, 80, 80, 32}, Case{37, 10, 13, 41}, Case{1, 1, 1, 1}, Case{5, 33, 40, 5},
                          Case{256, 250, 250, 256}}) {
        std::vector<float> from(static_cast<std::size_t>(c.rows * c.fromLd));
        for (std::size_t i = 0; i < from.size(); ++i) from[i] = std::sin(0.37f * static_cast<float>(i)) * 100.0f;
        std::vector<float> floats(static_cast<std::size_t>(c.columns * c.toLd), -7.0f);
        std::vector<std::uint16_t> narrow(floats.size(), 0xFFFF);
        compute::transposeFloats(from.data(), c.fromLd, c.rows, c.columns, floats.data(), c.toLd);
        compute::transposeToBfloat16(from.data(), c.fromLd, c.rows, c.columns, narrow.data(), c.toLd);
        for (std::int64_t col = 0; col < c.columns; ++col) {
            for (std::int64_t r = 0; r < c.toLd; ++r) {
                const std::size_t at = static_cast<std::size_t>(col * c.toLd + r);
                if (r >= c.rows) {
                    ASSERT_EQ(floats[at], -7.0f);
                    ASSERT_EQ(narrow[at], 0xFFFF);
                    continue;
                }
                const float value = from[static_cast<std::size_t>(r * c.fromLd + col)];
                ASSERT_EQ(floats[at], value) << c.rows << "x" << c.columns << " at " << r << ", " << col;
                ASSERT_EQ(narrow[at], compute::floatToBfloat16(value)) << c.rows << "x" << c.columns << " at " << r << ", " << col;
            }
        }
    }
}

}  // namespace
