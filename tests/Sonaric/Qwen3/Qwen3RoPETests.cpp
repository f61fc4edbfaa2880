#include "Sonaric/Qwen3/Qwen3RoPE.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaric {
namespace {

TEST(Qwen3RoPETest, TablesHoldTheRotateHalfRowsOfEveryCachePosition) {
    const Qwen3RoPE rope;
    ASSERT_EQ(rope.invFreq.size(), 64u);
    ASSERT_EQ(rope.cosTable.size(), 512u * 128u);
    EXPECT_FLOAT_EQ(rope.invFreq[0], 1.0f);
    EXPECT_NEAR(rope.invFreq[63], std::pow(1.0e6, -126.0 / 128.0), 1e-9);
    for (int j = 0; j < 128; ++j) {
        EXPECT_EQ(rope.cosTable[j], 1.0f);
        EXPECT_EQ(rope.sinTable[j], 0.0f);
    }
    for (int p = 0; p < 512; ++p)
        for (int j = 0; j < 64; ++j) {
            ASSERT_EQ(rope.cosTable[p * 128 + j], rope.cosTable[p * 128 + j + 64]) << p << ' ' << j;
            ASSERT_EQ(rope.sinTable[p * 128 + j], rope.sinTable[p * 128 + j + 64]) << p << ' ' << j;
        }
    // Position 7, slot 3: the angle in double precision agrees to float rounding.
    const double angle = 7.0 * std::pow(1.0e6, -6.0 / 128.0);
    EXPECT_NEAR(rope.cosTable[7 * 128 + 3], std::cos(angle), 1e-6);
    EXPECT_NEAR(rope.sinTable[7 * 128 + 67], std::sin(angle), 1e-6);
}

TEST(Qwen3RoPETest, RowsBeyondTheTablesMatchWhatALargerTableWouldHold) {
    const Qwen3RoPE rope;
    const auto at600 = rope.compute(600);
    const auto range600 = rope.computeRange(600, 1);
    EXPECT_EQ(at600, range600);
    ASSERT_EQ(at600.first.size(), 128u);
    for (int j = 0; j < 64; ++j) {
        const float angle = rope.invFreq[j] * 600.0f;
        EXPECT_EQ(at600.first[j], std::cos(angle));
        EXPECT_EQ(at600.second[j + 64], std::sin(angle));
    }
    const auto at511 = rope.compute(511);
    EXPECT_EQ(at511.first, std::vector<float>(rope.cosTable.begin() + 511 * 128, rope.cosTable.end()));
    EXPECT_EQ(at511.second, std::vector<float>(rope.sinTable.begin() + 511 * 128, rope.sinTable.end()));
}

TEST(Qwen3RoPETest, RangesCrossingTheTableEndAreComputedWithTheSameValues) {
    const Qwen3RoPE rope;
    const auto fromTables = rope.computeRange(500, 12);
    const auto computed = rope.computeRange(500, 13);
    ASSERT_EQ(fromTables.first.size(), 12u * 128u);
    ASSERT_EQ(computed.first.size(), 13u * 128u);
    for (std::size_t i = 0; i < fromTables.first.size(); ++i) {
        ASSERT_EQ(fromTables.first[i], computed.first[i]) << i;
        ASSERT_EQ(fromTables.second[i], computed.second[i]) << i;
    }
    EXPECT_EQ(std::vector<float>(computed.first.end() - 128, computed.first.end()), rope.compute(512).first);
    const auto empty = rope.computeRange(0, 0);
    EXPECT_TRUE(empty.first.empty());
    EXPECT_TRUE(empty.second.empty());
    EXPECT_THROW(rope.computeRange(-1, 2), std::invalid_argument);
}

TEST(Qwen3RoPETest, FillWritesTheSameRowsAsCompute) {
    const Qwen3RoPE rope;
    for (std::int64_t position : {0, 37, 511, 512, 4000}) {
        std::vector<float> cosRow(128, -9.0f), sinRow(128, -9.0f);
        rope.fill(position, cosRow.data(), sinRow.data());
        const auto expected = rope.compute(position);
        EXPECT_EQ(cosRow, expected.first) << position;
        EXPECT_EQ(sinRow, expected.second) << position;
    }
}

}  // namespace
}  // namespace sonaric
