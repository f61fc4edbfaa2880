#include "Platform/Foundation/ModelHub.hpp"
#include "Platform/Foundation/JsonReadingError.hpp"

#include "tests/support/LoopbackServer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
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
        for (std::size_t i = 0; i < bigBody.size(); ++i) bigBody[i] = static_cast<char>(i * 7 % 251);
        for (std::size_t i = 0; i < changedBody.size(); ++i) changedBody[i] = static_cast<char>(i * 13 % 241);
        // bigMode 0: the whole file (ranges served), 1: half, then silence, 2: half, then a cut.
        server.http().Get("/big", [this](const httplib::Request& request, httplib::Response& response) {
            if (bigMode == 0 || request.has_header("Range")) {
                response.set_content(bigBody, "application/octet-stream");
                return;
            }
            const bool stall = bigMode == 1;
            response.set_content_provider(bigBody.size(), "application/octet-stream",
                                          [this, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              if (offset > 0) {
                                                  if (stall) server.waitUnlessStopping(std::chrono::seconds(60));
                                                  return false;
                                              }
                                              sink.write(bigBody.data(), bigBody.size() / 2);
                                              return true;
                                          });
        });
        // A file that can change between fetches, served with a validator (`changingHeader`)
        // and If-Range honoured unless `ignoresIfRange`; `cutFirst` cuts a whole-file answer at half.
        server.http().Get("/changing", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string& body = changedVersion ? changedBody : bigBody;
            const std::string validator = changingHeader == "ETag" ? (changedVersion ? "\"v2\"" : "\"v1\"")
                                          : (changedVersion ? "Wed, 02 Dec 2026 10:00:00 GMT" : "Tue, 01 Dec 2026 10:00:00 GMT");
            response.set_header(changingHeader, validator);
            const bool rangeHolds = !request.has_header("If-Range") || ignoresIfRange ||
                                    request.get_header_value("If-Range") == validator;
            // The server library serves any Range it finds; an If-Range that no longer holds asks for the whole file.
            if (!rangeHolds) const_cast<httplib::Request&>(request).ranges.clear();
            lastChangingStatus = request.ranges.empty() ? 200 : 206;
            if (cutFirst && !request.has_header("Range")) {
                response.set_content_provider(body.size(), "application/octet-stream",
                                              [&body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (offset > 0) return false;
                                                  sink.write(body.data(), body.size() / 2);
                                                  return true;
                                              });
                return;
            }
            response.set_content(body, "application/octet-stream");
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
    std::string bigBody = std::string(200000, '\0');
    std::atomic<int> bigMode{0};
    std::string changedBody = std::string(200000, '\0');
    std::string changingHeader = "ETag";
    std::atomic<bool> changedVersion{false};
    std::atomic<bool> ignoresIfRange{false};
    std::atomic<bool> cutFirst{false};
    std::atomic<int> lastChangingStatus{0};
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
    // A body that is not JSON, or JSON nested past the reading limits, is no listing and no
    // empty one either: it fails as outside JSON does everywhere.
    for (const std::string body : {std::string("<html>"), std::string(100, '[') + std::string(100, ']')}) {
        listingBody = body;
        EXPECT_THROW(hub.list(server.url("/listing")), JsonReadingError) << body.substr(0, 8);
    }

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

// A download that stalls or breaks off keeps what arrived, fails with a clear error within the
// stall limit, and the next fetch asks for the rest only.
TEST_F(ModelHubTest, AStalledOrCutFetchFailsAndTheNextOneContinuesItWithARange) {
    std::string& body = bigBody;
    std::atomic<int>& mode = bigMode;
    const fs::path destination = folder / "weights.bin";
    const auto begun = std::chrono::steady_clock::now();
    mode = 1;
    try {
        hub.fetch(server.url("/big"), destination, {.stallTimeout = std::chrono::milliseconds(400)});
        ADD_FAILURE() << "a stalled fetch succeeded";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.kind(), HttpError::Kind::timedOut);
        EXPECT_NE(std::string(error.what()).find("stalled"), std::string::npos) << error.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_TRUE(fs::exists(ModelHub::partialPath(destination)));
    EXPECT_EQ(fs::file_size(ModelHub::partialPath(destination)), body.size() / 2);

    mode = 0;
    std::uint64_t lastReceived = 0, lastExpected = 0;
    hub.fetch(server.url("/big"), destination,
              {.expectedSize = body.size(), .progress = [&](std::uint64_t received, std::uint64_t expected) {
                   lastReceived = received;
                   lastExpected = expected;
               }});
    EXPECT_EQ(readFile(destination), body);
    EXPECT_EQ(lastReceived, body.size());
    EXPECT_EQ(lastExpected, body.size());
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=" + std::to_string(body.size() / 2) + "-");
    EXPECT_FALSE(fs::exists(ModelHub::partialPath(destination)));

    // A cut connection is continued the same way; a file the caller rejects is dropped.
    fs::remove(destination);
    mode = 2;
    EXPECT_THROW(hub.fetch(server.url("/big"), destination), HttpError);
    EXPECT_EQ(fs::file_size(ModelHub::partialPath(destination)), body.size() / 2);
    mode = 0;
    EXPECT_THROW(hub.fetch(server.url("/big"), destination,
                           {.verify = [](const fs::path&) { throw std::runtime_error("not a model"); }}),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(ModelHub::partialPath(destination)));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

// A fetch broken off at half continues only if the server still has the same file: the rest is
// asked for with If-Range and the validator of the first reply. A file changed meanwhile comes
// whole (200), never as the old file's first half joined to the new one's second.
TEST_F(ModelHubTest, AResumedFetchContinuesOnlyTheFileItBegan) {
    struct Case {
        const char* name;
        const char* header;
        bool changed;
        bool ignoresIfRange;
        int lastStatus;
    };
    const std::vector<Case> cases{
        {"ETag, unchanged", "ETag", false, false, 206},
        {"ETag, changed", "ETag", true, false, 200},
        {"Last-Modified, unchanged", "Last-Modified", false, false, 206},
        {"Last-Modified, changed", "Last-Modified", true, false, 200},
        // The rest of the new file: refused by its ETag, then fetched whole.
        {"ETag, changed, If-Range ignored", "ETag", true, true, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path destination = folder / "weights.bin";
        fs::remove(destination);
        changingHeader = c.header;
        changedVersion = false;
        ignoresIfRange = c.ignoresIfRange;
        cutFirst = true;
        EXPECT_THROW(hub.fetch(server.url("/changing"), destination), HttpError);
        ASSERT_EQ(fs::file_size(ModelHub::partialPath(destination)), bigBody.size() / 2);

        changedVersion = c.changed;
        cutFirst = false;
        const auto before = server.requests().size();
        hub.fetch(server.url("/changing"), destination);
        EXPECT_TRUE(readFile(destination) == (c.changed ? changedBody : bigBody)) << "a file of two versions";
        const auto requests = server.requests();
        ASSERT_GT(requests.size(), before);
        const auto& resumed = requests[before];
        EXPECT_EQ(resumed.header("Range"), "bytes=" + std::to_string(bigBody.size() / 2) + "-");
        EXPECT_EQ(resumed.header("If-Range"), std::string(c.header) == "ETag" ? "\"v1\"" : "Tue, 01 Dec 2026 10:00:00 GMT");
        EXPECT_EQ(lastChangingStatus, c.lastStatus);
        EXPECT_FALSE(fs::exists(ModelHub::partialPath(destination)));
    }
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
