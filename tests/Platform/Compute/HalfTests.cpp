#include "Platform/Compute/Half.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using compute::floatToHalf;
using compute::halfToFloat;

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
    compute::convertFloatToHalf(values.data(), halves.data(), values.size());
    std::vector<float> back(values.size());
    compute::convertHalfToFloat(halves.data(), back.data(), halves.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(halves[i], floatToHalf(values[i]));
        EXPECT_EQ(back[i], halfToFloat(halves[i]));
        EXPECT_NEAR(back[i], values[i], std::abs(values[i]) * 1e-3f);
    }
}

TEST(Half, ArraysGiveTheSameBitsAsSingleValuesForEveryHalf) {
    // The array conversions take a vector path when the processor has one; it must agree with the
    // single-value conversion bit for bit, NaNs included, whatever the length and alignment.
    std::vector<std::uint16_t> halves(0x10000 + 1);
    for (std::uint32_t bits = 0; bits <= 0xffffu; ++bits) halves[bits + 1] = static_cast<std::uint16_t>(bits);
    for (const std::size_t start : {std::size_t{0}, std::size_t{1}}) {
        std::vector<float> floats(halves.size() - start);
        compute::convertHalfToFloat(halves.data() + start, floats.data(), floats.size());
        for (std::size_t i = 0; i < floats.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[i]), std::bit_cast<std::uint32_t>(halfToFloat(halves[start + i])))
                << std::hex << halves[start + i];
        }
    }
}

TEST(Half, SignallingNaNHalvesDecodeToQuietNaNsWithTheirPayload) {
    for (const std::uint16_t h : {std::uint16_t{0x7c01}, std::uint16_t{0x7dff}, std::uint16_t{0xfd55}}) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(halfToFloat(h));
        EXPECT_EQ(bits, (static_cast<std::uint32_t>(h & 0x8000u) << 16) | 0x7fc00000u | ((h & 0x3ffu) << 13))
            << std::hex << h;
    }
}

TEST(Half, ArraysRoundFloatsAsSingleValuesDo) {
    // Every sign, exponent and upper mantissa, each with the low bits that decide rounding: exact,
    // just above exact, just below, exactly halfway and either side of it. Lengths not a multiple of
    // the vector width exercise the tail.
    std::vector<float> values;
    for (std::uint32_t high = 0; high < (1u << 19); ++high) {
        for (const std::uint32_t low : {0x0000u, 0x0001u, 0x0fffu, 0x1000u, 0x1001u, 0x1fffu}) {
            values.push_back(std::bit_cast<float>((high << 13) | low));
        }
    }
    values.push_back(1.0f);
    std::vector<std::uint16_t> halves(values.size());
    compute::convertFloatToHalf(values.data(), halves.data(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(halves[i], floatToHalf(values[i])) << std::hex << std::bit_cast<std::uint32_t>(values[i]);
    }
    // Split over the pool, the same bits.
    std::vector<std::uint16_t> inParallel(values.size());
    compute::convertFloatToHalfInParallel(values.data(), inParallel.data(), values.size());
    EXPECT_EQ(inParallel, halves);
    for (std::size_t length = 0; length <= 17; ++length) {
        std::vector<std::uint16_t> part(length + 1, 0xabcd);
        compute::convertFloatToHalf(values.data() + 0x1000, part.data(), length);
        for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(part[i], halves[0x1000 + i]) << length;
        EXPECT_EQ(part[length], 0xabcd) << "wrote past the end for length " << length;
    }
}

}  // namespace
