#include "Platform/Foundation/Uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace foundation {
namespace {

TEST(UuidTest, RandomIdentifiersAreVersionFourAndDistinct) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 1000; ++i) {
        Uuid id = Uuid::random();
        EXPECT_EQ(id.bytes()[6] >> 4, 4);
        EXPECT_EQ(id.bytes()[8] >> 6, 2);
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_TRUE(Uuid().isNil());
    EXPECT_FALSE(Uuid::random().isNil());
}

TEST(UuidTest, TextFormRoundTripsInEitherCase) {
    const std::string upper = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF";
    const std::string lower = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0ff";

    auto parsed = Uuid::fromString(upper);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes()[0], 0x0F);
    EXPECT_EQ(parsed->bytes()[15], 0xFF);
    EXPECT_EQ(parsed->toString(), upper);
    EXPECT_EQ(parsed->toString(Uuid::Case::lower), lower);
    EXPECT_EQ(Uuid::fromString(lower), parsed);
    EXPECT_EQ(std::hash<Uuid>()(*Uuid::fromString(lower)), std::hash<Uuid>()(*parsed));

    Uuid random = Uuid::random();
    EXPECT_EQ(Uuid::fromString(random.toString()), random);
}

TEST(UuidTest, MalformedTextIsRejected) {
    for (const char* text : {"", "0F1E2D3C4B5A49788695A4B3C2D1E0FF", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F",
                             "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0FFF", "0F1E2D3C-4B5A-4978-8695_A4B3C2D1E0FF",
                             "0G1E2D3C-4B5A-4978-8695-A4B3C2D1E0FF", "{0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F}",
                             "0F1E2D3-C4B5A-4978-8695-A4B3C2D1E0FF"}) {
        EXPECT_EQ(Uuid::fromString(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace foundation
