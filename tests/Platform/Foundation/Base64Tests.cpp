#include "Platform/Foundation/Base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace foundation {
namespace {

std::optional<std::string> decoded(std::string_view text) {
    const auto bytes = decodeBase64IgnoringUnknownCharacters(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64Test, DecodesPaddedTextSkippingUnknownCharacters) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"TW\nFu\r\nTQ==", std::string("ManM")},
        {"TWF", std::nullopt},        // missing padding
        {"TQ==TWFu", std::nullopt},   // data after padding
        {"T===", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace foundation
