#include "Platform/Accelerate/Half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using accelerate::floatToHalf;
using accelerate::halfToFloat;

bool isHalfNaN(std::uint16_t h) { return (h & 0x7c00u) == 0x7c00u && (h & 0x03ffu) != 0; }

TEST(Half, EveryHalfSurvivesARoundTripThroughFloat) {
    for (std::uint32_t bits = 0; bits <= 0xffffu; ++bits) {
        const auto h = static_cast<std::uint16_t>(bits);
        const float f = halfToFloat(h);
        if (isHalfNaN(h)) {
            ASSERT_TRUE(std::isnan(f)) << std::hex << bits;
            ASSERT_TRUE(isHalfNaN(floatToHalf(f))) << std::hex << bits;
            ASSERT_EQ(floatToHalf(f) & 0x8000u, h & 0x8000u) << std::hex << bits;
        } else {
            ASSERT_EQ(floatToHalf(f), h) << std::hex << bits << " -> " << f;
        }
    }
}

TEST(Half, DecodesSpecialAndSubnormalValues) {
    struct Case {
        std::uint16_t half;
        float value;
    };
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {0x0000, 0.0f},           {0x3c00, 1.0f},          {0xc000, -2.0f},
        {0x7bff, 65504.0f},       {0x7c00, infinity},      {0xfc00, -infinity},
        {0x0400, std::ldexp(1.0f, -14)},                   // smallest normal
        {0x0001, std::ldexp(1.0f, -24)},                   // smallest subnormal
        {0x03ff, std::ldexp(1023.0f, -24)},                // largest subnormal
        {0x8001, -std::ldexp(1.0f, -24)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
    }
    EXPECT_TRUE(std::signbit(halfToFloat(0x8000)));
    EXPECT_EQ(halfToFloat(0x8000), 0.0f);
}

TEST(Half, RoundsToNearestEven) {
    struct Case {
        const char* what;
        float value;
        std::uint16_t half;
    };
    const float ulpAtOne = std::ldexp(1.0f, -10);
    const std::vector<Case> cases = {
        {"halfway between 1 and its successor goes to the even 1", 1.0f + ulpAtOne / 2, 0x3c00},
        {"halfway above an odd mantissa goes up to even", 1.0f + 3 * ulpAtOne / 2, 0x3c02},
        {"just above halfway goes up", std::nextafter(1.0f + ulpAtOne / 2, 2.0f), 0x3c01},
        {"just below halfway goes down", std::nextafter(1.0f + ulpAtOne / 2, 0.0f), 0x3c00},
        {"negative halfway mirrors positive", -(1.0f + ulpAtOne / 2), 0xbc00},
        {"below the overflow midpoint stays at the largest finite", 65519.0f, 0x7bff},
        {"the midpoint to 65536 rounds to even, which is infinity", 65520.0f, 0x7c00},
        {"far beyond the range is infinity", 1e10f, 0x7c00},
        {"negative overflow", -1e10f, 0xfc00},
        {"float subnormals flush to signed zero", -1e-40f, 0x8000},
        {"half of the smallest subnormal ties to even zero", std::ldexp(1.0f, -25), 0x0000},
        {"just above that rounds up to the smallest subnormal", std::nextafter(std::ldexp(1.0f, -25), 1.0f), 0x0001},
        {"one and a half subnormal steps tie to two", 3 * std::ldexp(1.0f, -25), 0x0002},
        {"two and a half subnormal steps tie to two", 5 * std::ldexp(1.0f, -25), 0x0002},
        {"a subnormal rounding up carries into the smallest normal", std::ldexp(2047.0f, -25), 0x0400},
        {"the largest subnormal is exact", std::ldexp(1023.0f, -24), 0x03ff},
        {"infinity", std::numeric_limits<float>::infinity(), 0x7c00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatToHalf(c.value), c.half) << c.what;
    }
}

TEST(Half, KeepsNaNANaNWhateverItsPayload) {
    const std::vector<std::uint32_t> nanBits = {0x7fc00000u, 0x7f800001u /* payload only in the low bits */,
                                                0xffc00000u, 0x7fbfffffu};
    for (const auto bits : nanBits) {
        const std::uint16_t h = floatToHalf(std::bit_cast<float>(bits));
        EXPECT_TRUE(isHalfNaN(h)) << std::hex << bits << " -> " << h;
        EXPECT_EQ(h & 0x8000u, (bits >> 16) & 0x8000u) << std::hex << bits;
    }
}

TEST(Half, ConvertsArrays) {
    const std::vector<float> values = {0.0f, -1.5f, 0.333333f, 65504.0f, std::ldexp(1.0f, -24)};
    std::vector<std::uint16_t> halves(values.size());
    accelerate::convertFloatToHalf(values.data(), halves.data(), values.size());
    std::vector<float> back(values.size());
    accelerate::convertHalfToFloat(halves.data(), back.data(), halves.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(halves[i], floatToHalf(values[i]));
        EXPECT_EQ(back[i], halfToFloat(halves[i]));
        EXPECT_NEAR(back[i], values[i], std::abs(values[i]) * 1e-3f);
    }
}

}  // namespace
