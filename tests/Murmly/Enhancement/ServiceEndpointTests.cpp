#include <gtest/gtest.h>

#include <cstdlib>

#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"

namespace murmly {
namespace {

TEST(ServiceEndpointTests, plainHttpOnlyForLoopbackHosts) {
    struct Case {
        const char* base;
        bool accepted;
    };
    const Case cases[] = {
        {"https://api.anthropic.com", true},
        {"https://proxy.example.org:8443/anthropic/", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:1234/", true},
        {"http://[::1]:9000", true},
        {"http://api.openai.com", false},
        {"http://127.0.0.1.example.com", false},
        {"http://127.0.0.1@evil.example.com", false},
        {"http://10.0.0.1:80", false},
        {"ftp://127.0.0.1", false},
        {"127.0.0.1:8080", false},
        {"", false},
        {"https://", false},
        {"https://host\r\nX-Injected: 1", false},
    };
    for (const Case& c : cases) {
        ServiceEndpoint endpoint{c.base};
        EXPECT_EQ(!endpoint.problem().has_value(), c.accepted) << c.base;
    }
}

TEST(ServiceEndpointTests, defaultsAndOverrides) {
    ::unsetenv(ServiceEndpoint::claudeOverrideVariable);
    ::setenv(ServiceEndpoint::openAIOverrideVariable, "http://127.0.0.1:5000/", 1);
    const ServiceEndpoint claude = ServiceEndpoint::claude();
    const ServiceEndpoint openAI = ServiceEndpoint::openAI();
    ::unsetenv(ServiceEndpoint::openAIOverrideVariable);

    EXPECT_EQ(claude.url("/v1/messages"), "https://api.anthropic.com/v1/messages");
    EXPECT_EQ(openAI.url("/v1/models"), "http://127.0.0.1:5000/v1/models");
    EXPECT_EQ(claude.enhanceTimeout, std::chrono::seconds(30));
    EXPECT_EQ(claude.validateTimeout, std::chrono::seconds(10));
    EXPECT_EQ(ServiceEndpoint::openAI().url(""), "https://api.openai.com");
}

TEST(ProviderTextTests, trimmingUtf8AndRedaction) {
    EXPECT_EQ(providertext::trimmed("\n\n  Hello,\nworld. \t\n"), "Hello,\nworld.");
    EXPECT_EQ(providertext::trimmed("\u00a0\u3000Grüße\u2028"), "Grüße");
    EXPECT_TRUE(providertext::isBlank(" \n\t\u00a0"));
    EXPECT_FALSE(providertext::isBlank(" . "));

    EXPECT_TRUE(providertext::isValidUtf8("plain, Grüße, 日本, 🔑"));
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(providertext::isValidUtf8(bad));
    }

    EXPECT_FALSE(providertext::isHeaderSafe("sk-key\r\n"));
    EXPECT_FALSE(providertext::isHeaderSafe(std::string("a\0b", 3)));
    EXPECT_TRUE(providertext::isHeaderSafe("  sk-key with blanks  "));

    EXPECT_EQ(providertext::redacted("bad key sk-secret-123 and sk-secret-123", "sk-secret-123"),
              "bad key [API key] and [API key]");
    EXPECT_EQ(providertext::statusErrorText("Claude", 401, "{\"e\":\"sk-secret-123\"}", "sk-secret-123"),
              "Claude API error (401): {\"e\":\"[API key]\"}");
    EXPECT_EQ(providertext::statusErrorText("OpenAI", 500, "\xff\xfe", "sk-secret-123"),
              "OpenAI API error (500): Unknown error");
}

}  // namespace
}  // namespace murmly
