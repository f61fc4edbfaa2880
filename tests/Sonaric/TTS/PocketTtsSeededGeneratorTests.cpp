#include <gtest/gtest.h>

#include "Sonaric/TTS/PocketTtsSeededGenerator.hpp"

using sonaric::PocketTtsSeededGenerator;

TEST(PocketTtsSeededGeneratorTests, ProducesTheExactXoshiroSequence) {
    PocketTtsSeededGenerator zero(0);
    EXPECT_EQ(zero.next(), 0x99ec5f36cb75f2b4ull);
    EXPECT_EQ(zero.next(), 0xbf6e1f784956452aull);
    PocketTtsSeededGenerator fortyTwo(42);
    EXPECT_EQ(fortyTwo.next(), 0x15780b2e0c2ec716ull);
    EXPECT_EQ(fortyTwo.next(), 0x6104d9866d113a7eull);
    EXPECT_EQ(fortyTwo.next(), 0xae17533239e499a1ull);
}

TEST(PocketTtsSeededGeneratorTests, BoundedDrawsAreReproducibleAndInRange) {
    PocketTtsSeededGenerator noise(42);
    const std::vector<std::uint32_t> expected = {798407, 7147834, 3794073, 242528};
    for (const auto value : expected) EXPECT_EQ(noise.next(16777217u), value);
    PocketTtsSeededGenerator small(7);
    const std::vector<std::uint32_t> smallExpected = {0, 0, 1, 0, 1, 2};
    for (const auto value : smallExpected) EXPECT_EQ(small.next(3u), value);
    PocketTtsSeededGenerator one(9);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(one.next(1u), 0u);
}
