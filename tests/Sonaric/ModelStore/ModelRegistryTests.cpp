#include "Sonaric/ModelStore/DownloadUtils.hpp"
#include "Sonaric/ModelStore/HubAddress.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"

#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

using test::LogCapture;
using test::ScopedEnvironment;

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { environment.clearHubVariables(); }
    ScopedEnvironment environment;
};

TEST_F(ModelRegistryTest, BaseAddressComesFromTheFirstVariablePresent) {
    struct Row {
        std::optional<std::string> registry, modelRegistry;
        std::string expected;
    };
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, "https://huggingface.co"},
        {std::nullopt, "http://mirror.example", "http://mirror.example"},
        {"http://first.example", "http://second.example", "http://first.example"},
        {"", "http://second.example", ""},  // present but empty still wins
    };
    for (const Row& row : rows) {
        ScopedEnvironment scoped;
        scoped.set("REGISTRY_URL", row.registry);
        scoped.set("MODEL_REGISTRY_URL", row.modelRegistry);
        EXPECT_EQ(ModelRegistry::baseURL(), row.expected);
    }
}

TEST_F(ModelRegistryTest, AddressesAreTheTextsJoinedVerbatim) {
    EXPECT_EQ(ModelRegistry::apiModelsURL("Velarion/silero-vad-coreml", "tree/main"),
              "https://huggingface.co/api/models/Velarion/silero-vad-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveURL("Velarion/parakeet-tdt-0.6b-v3-coreml", "Encoder.mlmodelc"),
              "https://huggingface.co/Velarion/parakeet-tdt-0.6b-v3-coreml/resolve/main/Encoder.mlmodelc");
    EXPECT_EQ(ModelRegistry::listingURL("a/b"), "https://huggingface.co/api/models/a/b/tree/main");
    EXPECT_EQ(ModelRegistry::listingURL("a/b", "c/d"), "https://huggingface.co/api/models/a/b/tree/main/c/d");
    EXPECT_EQ(foundation::ModelHub::fileURL("a/b", "v1", "c d"), "https://huggingface.co/a/b/resolve/v1/c d");

    environment.set("REGISTRY_URL", "http://127.0.0.1:8080/");
    EXPECT_EQ(ModelRegistry::resolveURL("a/b", "c.json"), "http://127.0.0.1:8080//a/b/resolve/main/c.json");
}

TEST_F(ModelRegistryTest, TextThatIsNoAddressIsRefused) {
    for (const std::string path : {"a b.json", "bad%zz", "tab\there"}) {
        try {
            ModelRegistry::resolveURL("a/b", path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const ModelRegistry::Error& error) {
            const std::string composed = "https://huggingface.co/a/b/resolve/main/" + path;
            EXPECT_EQ(error.text(), composed);
            EXPECT_EQ(error.description(), "Invalid URL construction: " + composed);
        }
    }
    environment.set("REGISTRY_URL", "http://host:port");
    EXPECT_THROW(ModelRegistry::apiModelsURL("a/b", "tree/main"), ModelRegistry::Error);
}

TEST_F(ModelRegistryTest, SetBaseAddressOverridesTheEnvironmentForTheRestOfTheProcess) {
    // In a child process: the override cannot be taken back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("REGISTRY_URL", "http://env.example", 1);
            ModelRegistry::setBaseURL("http://override.example");
            const bool ok = ModelRegistry::baseURL() == "http://override.example" &&
                            ModelRegistry::apiModelsURL("a/b", "tree/main") ==
                                "http://override.example/api/models/a/b/tree/main";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelRegistryTest, ProxiesNeedAHostAndAPort) {
    using Entry = ModelRegistry::ProxyEntry;
    struct Row {
        std::optional<std::string> https, http;
        std::optional<Entry> expectedHttps, expectedHttp;
        std::vector<std::string> log;
    };
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"http://proxy.local:3128", std::nullopt, Entry{"proxy.local", 3128}, std::nullopt,
         {"ModelRegistry: Configured HTTPS proxy: proxy.local:3128"}},
        {"http://proxy.local", std::nullopt, std::nullopt, std::nullopt,
         {"ModelRegistry: Invalid HTTPS proxy URL: http://proxy.local"}},
        {"socks5://a.example:1080", "http://b.example:8080", Entry{"a.example", 1080}, Entry{"b.example", 8080},
         {"ModelRegistry: Configured HTTPS proxy: a.example:1080", "ModelRegistry: Configured HTTP proxy: b.example:8080"}},
        // A password in a value that cannot be used is not written to the log.
        {std::nullopt, "http://user:secret@proxy.local", std::nullopt, std::nullopt,
         {"ModelRegistry: Invalid HTTP proxy URL: http://***@proxy.local"}},
        {std::nullopt, "proxy.local:8080", std::nullopt, std::nullopt,
         {"ModelRegistry: Invalid HTTP proxy URL: proxy.local:8080"}},
    };
    for (const Row& row : rows) {
        ScopedEnvironment scoped;
        scoped.set("https_proxy", row.https);
        scoped.set("http_proxy", row.http);
        LogCapture log;
        const auto configuration = ModelRegistry::proxyConfiguration();
        if (!row.expectedHttps && !row.expectedHttp) {
            EXPECT_EQ(configuration.has_value(), false);
        } else {
            ASSERT_TRUE(configuration.has_value());
            EXPECT_EQ(configuration->https, row.expectedHttps);
            EXPECT_EQ(configuration->http, row.expectedHttp);
        }
        EXPECT_EQ(log.lines(), row.log);
    }
}

TEST_F(ModelRegistryTest, ProxyEntriesBecomeClientSettings) {
    ModelRegistry::ProxyConfiguration configuration;
    configuration.https = ModelRegistry::ProxyEntry{"proxy.local", 3128};
    const auto settings = configuration.settings();
    EXPECT_EQ(settings.https, "http://proxy.local:3128");
    EXPECT_EQ(settings.http, std::nullopt);  // a direct connection for plain http
}

TEST(HubAddressTest, LoopbackHostsAndRedaction) {
    const std::vector<std::pair<std::string, bool>> loopback{
        {"http://127.0.0.1:8080/x", true}, {"http://127.5.6.7/", true},  {"http://localhost:1/", true},
        {"http://[::1]:80/", true},        {"http://128.0.0.1/", false}, {"http://example.com/", false},
        {"http://localhost.example.com/", false},
    };
    for (const auto& [text, expected] : loopback) {
        const auto address = HubAddress::parse(text);
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(address->isLoopback(), expected) << text;
    }
    EXPECT_EQ(HubAddress::redacted("https://u:p@host:1/path@x"), "https://***@host:1/path@x");
    EXPECT_EQ(HubAddress::redacted("https://host/path"), "https://host/path");
    EXPECT_EQ(HubAddress::parse("/api/models/a"), std::nullopt);
}

TEST_F(ModelRegistryTest, TokenComesFromTheFirstVariablePresent) {
    struct Row {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> expected;
    };
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"one", "two", "three", "one"},
        {std::nullopt, "two", "three", "two"},
        {std::nullopt, std::nullopt, "three", "three"},
        {"", "two", std::nullopt, ""},
    };
    for (const Row& row : rows) {
        ScopedEnvironment scoped;
        scoped.set("HF_TOKEN", row.hf);
        scoped.set("HUGGING_FACE_HUB_TOKEN", row.hub);
        scoped.set("HUGGINGFACEHUB_API_TOKEN", row.api);
        EXPECT_EQ(DownloadUtils::getHuggingFaceToken(), row.expected);
    }
}

TEST_F(ModelRegistryTest, TokenTravelsOnlyOverHttpsOrToLoopback) {
    environment.set("HF_TOKEN", "secret");
    const std::vector<std::pair<std::string, bool>> rows{
        {"https://huggingface.co/a/b/resolve/main/x", true},
        {"http://127.0.0.1:9/a/b/resolve/main/x", true},
        {"http://localhost:9/a", true},
        {"http://mirror.example/a/b/resolve/main/x", false},
        {"/a/b/resolve/main/x", false},
    };
    for (const auto& [url, sent] : rows) {
        const auto request = DownloadUtils::hubRequest(url);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.url, url);
        EXPECT_EQ(request.timeout, std::chrono::seconds(1800));
        const std::vector<std::pair<std::string, std::string>> expected =
            sent ? std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer secret"}}
                 : std::vector<std::pair<std::string, std::string>>{};
        EXPECT_EQ(request.headers, expected) << url;
    }
}

}  // namespace
}  // namespace sonaric
