#include "Platform/SoftwareUpdate/Version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace softwareupdate {
namespace {

TEST(VersionTests, OrdersReleasesByNumberThenPreRelease) {
    struct Case {
        std::string lower;
        std::string higher;
    };
    const std::vector<Case> cases = {
        {"1.0.0", "1.0.1"},         {"1.9.3", "1.10.0"},       {"1.2", "1.2.1"},
        {"0.9", "1.0"},             {"1.0.0-beta", "1.0.0"},   {"1.0.0-alpha", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-1", "1.0.0-alpha"}, {"1.0.0-beta", "1.0.0-beta.1"},
        {"v1.0.0", "1.0.1"},        {"1.0.0", "18446744073709551.0"},
    };
    for (const auto& c : cases) {
        auto lower = Version::parse(c.lower);
        auto higher = Version::parse(c.higher);
        ASSERT_TRUE(lower && higher) << c.lower << " / " << c.higher;
        EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
        EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
    }
}

TEST(VersionTests, TreatsMissingNumbersAsZeroAndIgnoresBuildData) {
    for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"1.2", "1.2.0"}, {"1", "1.0.0.0"}, {"1.2.0+build.7", "1.2.0"}, {"V2.0", "2.0.0"}, {"01.2", "1.2"}}) {
        EXPECT_EQ(*Version::parse(a), *Version::parse(b)) << a << " == " << b;
    }
}

TEST(VersionTests, RefusesTextsThatAreNoVersion) {
    for (std::string text : {"", "v", "1.", ".1", "1..2", "a.b", "1.0-", "1.0+", "1.0.0-be ta", "1 .0",
                             "1.0.0-beta..1", "1234567890123456789.0", "1.0;rm"}) {
        EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace softwareupdate
