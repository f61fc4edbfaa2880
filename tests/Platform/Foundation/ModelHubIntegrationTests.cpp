#include "Platform/Foundation/ModelHub.hpp"

#include "tests/support/LoopbackServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace foundation {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

class ModelHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("HUGGING_FACE_HUB_TOKEN");
        ::unsetenv("HUGGINGFACEHUB_API_TOKEN");
        ::setenv("HF_TOKEN", "secret", 1);
        server.http().Get("/listing", [this](const httplib::Request&, httplib::Response& response) {
            response.status = listingStatus;
            response.set_content(listingBody, "application/json");
        });
        server.http().Get("/file", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("0123456789", "application/octet-stream");
        });
        server.start();
        folder = fs::temp_directory_path() / ("model-hub-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        ::unsetenv("HF_TOKEN");
        fs::remove_all(folder);
    }

    ModelHub hub{std::make_shared<const HttpClient>(ProxySettings{}),
                 [this](LogSink::Type, const std::string& message) { notices.push_back(message); }};
    murmly::test::LoopbackServer server;
    int listingStatus = 200;
    std::string listingBody;
    fs::path folder;
    std::vector<std::string> notices;
};

TEST_F(ModelHubTest, TokenTravelsOnlyOverHttpsOrToLoopbackAndAWithheldOneIsReportedOnce) {
    const std::vector<std::pair<std::string, bool>> rows{
        {"https://hub.example/a", true},   {"HTTPS://hub.example/a", true}, {"http://127.0.0.9:1/a", true},
        {"http://[::1]:1/a", true},        {"http://hub.example/a", false}, {"http://127.0.0.1.example/a", false},
        {"ftp://hub.example/a", false},    {"/relative/a", false},
    };
    for (const auto& [url, carries] : rows) {
        const auto request = hub.request(url);
        EXPECT_EQ(request.timeout, ModelHub::requestTimeout) << url;
        EXPECT_EQ(request.headers.size(), carries ? 1u : 0u) << url;
    }
    EXPECT_EQ(notices, std::vector<std::string>{"Not sending the access token over an unencrypted connection to hub.example"});
}

TEST_F(ModelHubTest, ListingKeepsWellFormedEntriesAndNeverTakesAnErrorForAnEmptyListing) {
    listingBody = R"([{"type":"file","path":"a.json","size":3},{"type":"directory","path":"d","size":9},
        {"type":"file","path":"b.bin","size":-1},{"type":"link","path":"c"},{"path":"no-type"},
        {"type":"file","path":7},{"type":"file","path":"big","size":5000000000}])";
    const auto entries = hub.list(server.url("/listing"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 4u);
    EXPECT_EQ((*entries)[0].path, "a.json");
    EXPECT_EQ((*entries)[0].size, 3u);
    EXPECT_TRUE((*entries)[1].isDirectory);
    EXPECT_EQ((*entries)[1].size, std::nullopt);
    EXPECT_EQ((*entries)[2].size, std::nullopt);  // a negative size is no size
    EXPECT_EQ((*entries)[3].size, 5000000000u);
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer secret");

    for (const std::string body : {R"({"error":"odd"})", R"([{"type":"file","path":"a"}, 3])"}) {
        listingBody = body;
        EXPECT_EQ(hub.list(server.url("/listing")), std::nullopt) << body;
    }
    listingBody = "<html>";
    EXPECT_THROW(hub.list(server.url("/listing")), nlohmann::json::parse_error);

    listingStatus = 401;
    listingBody = "[]";
    try {
        hub.list(server.url("/listing"));
        ADD_FAILURE() << "an error answer passed for a listing";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::badStatus);
        EXPECT_EQ(error.statusCode(), 401);
    }
}

TEST_F(ModelHubTest, FetchReplacesTheDestinationOnlyWithACompleteFileOfTheListedSize) {
    const fs::path destination = folder / "model.bin";
    {
        std::ofstream old(destination);
        old << "old";
    }
    EXPECT_THROW(hub.fetch(server.url("/file"), destination, {.expectedSize = 11u}), ModelHub::SizeMismatch);
    EXPECT_THROW(hub.fetch(server.url("/missing"), destination), HttpError);
    EXPECT_EQ(readFile(destination), "old");

    // A folder left where the file belongs is replaced as well.
    fs::remove(destination);
    fs::create_directories(destination / "inner");
    std::uint64_t lastReceived = 0;
    hub.fetch(server.url("/file"), destination,
              {.expectedSize = 10u, .progress = [&](std::uint64_t received, std::uint64_t) { lastReceived = received; }});
    EXPECT_EQ(readFile(destination), "0123456789");
    EXPECT_EQ(lastReceived, 10u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);  // no staging file left
}

TEST(ModelHubProxyTest, ProxyValuesNeedAHostAndAnExplicitPort) {
    const std::vector<std::pair<std::string, std::optional<ModelHub::ProxyEntry>>> rows{
        {"http://proxy.local:3128", ModelHub::ProxyEntry{"proxy.local", 3128}},
        {"http://user:pw@proxy.local:8080/", ModelHub::ProxyEntry{"proxy.local", 8080}},
        {"http://[::1]:3128", ModelHub::ProxyEntry{"::1", 3128}},
        {"http://proxy.local", std::nullopt},
        {"proxy.local:3128", std::nullopt},
        {"http://proxy.local:99999", std::nullopt},
    };
    for (const auto& [value, expected] : rows) {
        EXPECT_EQ(ModelHub::proxyEntry(value), expected) << value;
    }
    ModelHub::Proxies proxies;
    proxies.https = ModelHub::ProxyEntry{"::1", 3128};
    EXPECT_EQ(proxies.settings().https, "http://[::1]:3128");
    EXPECT_EQ(proxies.settings().http, std::nullopt);
}

}  // namespace
}  // namespace foundation
