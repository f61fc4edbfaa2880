#include "Platform/Foundation/HttpClient.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

namespace foundation {
namespace {

using murmly::test::LoopbackServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

HttpError::Kind kindOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no HttpError was thrown";
    return HttpError::Kind::other;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("murmly-http-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder_);

        auto& http = server_.http();
        http.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Greeting", "hello there");
            res.set_content("Hello, world", "text/plain");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.status = 201;
            res.set_content(req.method + ":" + req.body, "text/plain");
        };
        http.Post("/echo", echo);
        http.Put("/echo", echo);
        http.Patch("/echo", echo);
        http.Delete("/echo", echo);
        http.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        http.Get("/old", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Stale", "yes");
            res.set_redirect("/hello");
        });
        http.Get("/huge-header", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Padding", std::string(200 * 1024, 'x'));
            res.set_content("fine", "text/plain");
        });
        http.Get("/trailer", [](const httplib::Request& req, httplib::Response& res) {
            // A chunked body, then a trailer field of the asked size, written as they travel.
            const std::string field = "X-Padding: " + std::string(std::stoul(req.get_param_value("bytes")), 'x');
            res.set_header("Transfer-Encoding", "chunked");
            res.set_content_provider("text/plain", [field](size_t, httplib::DataSink& sink) {
                const std::string raw = "4\r\nfine\r\n0\r\n" + field + "\r\n\r\n";
                sink.write(raw.data(), raw.size());
                sink.done();
                return true;
            });
        });
        http.Get("/trailer-lines", [](const httplib::Request& req, httplib::Response& res) {
            // A chunked body, then a trailer of the asked number of short fields, or of lines that
            // look like status lines.
            const std::size_t count = std::stoul(req.get_param_value("count"));
            const bool statusLike = req.has_param("statusLike");
            res.set_header("Transfer-Encoding", "chunked");
            res.set_content_provider("text/plain", [count, statusLike](size_t, httplib::DataSink& sink) {
                std::string raw = "4\r\nfine\r\n0\r\n";
                for (std::size_t n = 0; n < count; ++n) {
                    raw += (statusLike ? "HTTP/1.1 200 " : "X-") + std::to_string(n) + ": y\r\n";
                }
                raw += "\r\n";
                sink.write(raw.data(), raw.size());
                sink.done();
                return true;
            });
        });
        http.Get("/header-lines", [](const httplib::Request& req, httplib::Response& res) {
            // Many header fields of 1 KB, each far below the bound of one line.
            for (std::size_t n = 0, count = std::stoul(req.get_param_value("count")); n < count; ++n) {
                res.set_header("X-" + std::to_string(n), std::string(1024, 'x'));
            }
            res.set_content("fine", "text/plain");
        });
        http.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
        http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            server_.waitUnlessStopping(30s);
            res.set_content("late", "text/plain");
        });
        http.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload(), "application/octet-stream");
        });
        http.Get("/short", [](const httplib::Request&, httplib::Response& res) {
            // Announces 1000 bytes, sends 10, then drops the connection.
            res.set_content_provider(1000, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("0123456789", 10);
                                         return false;
                                     });
        });
        http.Get("/slow-file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [this](size_t, size_t, httplib::DataSink& sink) {
                                         sink.write("x", 1);
                                         return !server_.waitUnlessStopping(30s);
                                     });
        });
        http.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            // No Content-Length: 8 KB, then nothing until the server stops.
            res.set_chunked_content_provider("application/octet-stream",
                                             [this](size_t offset, httplib::DataSink& sink) {
                                                 if (offset == 0) {
                                                     const std::string chunk(8 * 1024, 'x');
                                                     return sink.write(chunk.data(), chunk.size());
                                                 }
                                                 return !server_.waitUnlessStopping(30s);
                                             });
        });
        server_.start();
    }

    void TearDown() override {
        server_.stop();
        fs::remove_all(folder_);
    }

    static std::string payload() {
        std::string data(300 * 1024, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<char>(i * 31 % 251);
        }
        return data;
    }

    HttpRequest get(const std::string& path) {
        HttpRequest request;
        request.url = server_.url(path);
        return request;
    }

    LoopbackServer server_;
    // A direct connection whatever the environment says about proxies.
    HttpClient client_{ProxySettings{}};
    fs::path folder_;
};

TEST_F(HttpClientTest, GetSendsHeadersAndReadsResponseHeadersWithoutRegardToCase) {
    HttpRequest request = get("/hello");
    request.headers = {{"Authorization", "Bearer token"}, {"User-Agent", "Murmly-Test"}};

    HttpResponse response = client_.send(request);

    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "Hello, world");
    EXPECT_EQ(response.header("x-greeting"), "hello there");
    EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(response.header("X-Absent"), std::nullopt);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& received = requests.front();
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.header("Authorization"), "Bearer token");
    EXPECT_EQ(received.header("User-Agent"), "Murmly-Test");
}

TEST_F(HttpClientTest, MethodsCarryTheirBodies) {
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        HttpRequest request = get("/echo");
        request.method = method;
        request.body = "{\"text\":\"" + method + " body\"}";
        request.headers = {{"Content-Type", "application/json"}};

        HttpResponse response = client_.send(request);

        EXPECT_EQ(response.statusCode, 201) << method;
        EXPECT_EQ(response.body, method + ":" + request.body);
        EXPECT_EQ(server_.requests().back().header("Content-Type"), "application/json") << method;
    }
}

TEST_F(HttpClientTest, AnErrorStatusIsAResponseNotAnError) {
    HttpResponse response = client_.send(get("/missing"));

    EXPECT_EQ(response.statusCode, 404);
    EXPECT_EQ(response.body, "no such thing");
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalHeadersKept) {
    HttpResponse response = client_.send(get("/old"));

    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, "Hello, world");
    EXPECT_EQ(response.header("X-Stale"), std::nullopt);
    EXPECT_EQ(response.header("X-Greeting"), "hello there");
}

TEST_F(HttpClientTest, ARequestThatMustNotFollowRedirectsGetsTheRedirectItself) {
    HttpRequest request = get("/old");
    request.headers = {{"x-api-key", "secret"}};
    request.followRedirects = false;

    HttpResponse response = client_.send(request);

    EXPECT_GE(response.statusCode, 300);
    EXPECT_LT(response.statusCode, 400);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, ABodyOverTheLimitEndsTheTransfer) {
    struct Case {
        std::string path;
        std::uint64_t limit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"/hello", 12, true},           // exactly at the limit
        {"/hello", 11, false},          // announced by Content-Length
        {"/trickle", 4 * 1024, false},  // counted as it arrives: ends before the stall, not at the time-out
    };
    for (const auto& c : cases) {
        HttpRequest request = get(c.path);
        request.maximumBodySize = c.limit;
        request.timeout = 20s;
        if (c.accepted) {
            EXPECT_EQ(client_.send(request).body, "Hello, world") << c.path;
        } else {
            EXPECT_EQ(kindOf([&] { client_.send(request); }), HttpError::Kind::bodyTooLarge) << c.path;
        }
    }
}

TEST_F(HttpClientTest, ARequestCanKeepRedirectsOnHttps) {
    HttpRequest request = get("/old");
    request.httpsRedirectsOnly = true;

    EXPECT_EQ(kindOf([&] { client_.send(request); }), HttpError::Kind::badUrl);
    EXPECT_EQ(server_.requests().size(), 1u);  // the plain http target was never asked
}

// Header fields beyond what the transfer keeps, before the body or after a chunked one, are the
// reply's fault and said so, not the transfer library's "Out of memory". Many short lines count as
// much as a long one: the fields and the trailer share one bound.
TEST_F(HttpClientTest, HeaderFieldsTooLargeAreToldAsSuchBeforeOrAfterTheBody) {
    const std::string headers = " are too large";
    const std::string trailer = " (the header fields after its body) is too large";
    using enum HttpError::Kind;
    const struct {
        std::string path;
        std::optional<std::pair<HttpError::Kind, std::string>> failure;  ///< nothing: the body is read
    } cases[] = {
        {"/huge-header", {{headersTooLarge, "the headers of the reply from " + server_.url("/huge-header") + headers}}},
        {"/header-lines?count=400", {{headersTooLarge, "the headers of the reply from " + server_.url("/header-lines") + headers}}},
        {"/header-lines?count=200", std::nullopt},
        {"/trailer?bytes=200000", {{trailerTooLarge, "the trailer of the reply from " + server_.url("/trailer") + trailer}}},
        {"/trailer?bytes=70000", {{trailerTooLarge, "the trailer of the reply from " + server_.url("/trailer") + trailer}}},
        {"/trailer?bytes=1000", std::nullopt},
        {"/trailer-lines?count=600000", {{trailerTooLarge, "the trailer of the reply from " + server_.url("/trailer-lines") + trailer}}},
        {"/trailer-lines?count=600000&statusLike", {{trailerTooLarge, "the trailer of the reply from " + server_.url("/trailer-lines") + trailer}}},
        {"/trailer-lines?count=1000", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            const HttpResponse response = client_.send(get(c.path));
            EXPECT_FALSE(c.failure) << "read: " << response.body;
            EXPECT_EQ(response.body, "fine");
        } catch (const HttpError& error) {
            ASSERT_TRUE(c.failure) << error.what();
            EXPECT_EQ(error.kind(), c.failure->first) << error.what();
            EXPECT_EQ(std::string(error.what()), c.failure->second);
        }
    }
}

TEST_F(HttpClientTest, FailuresToGetAResponseAreClassified) {
    HttpRequest stalled = get("/stall");
    stalled.timeout = 200ms;
    EXPECT_EQ(kindOf([&] { client_.send(stalled); }), HttpError::Kind::timedOut);

    EXPECT_EQ(kindOf([&] { client_.send(get("/loop")); }), HttpError::Kind::tooManyRedirects);
    EXPECT_EQ(kindOf([&] { client_.send(get("/huge-header")); }), HttpError::Kind::headersTooLarge);

    for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url", ""}) {
        HttpRequest request;
        request.url = url;
        EXPECT_EQ(kindOf([&] { client_.send(request); }), HttpError::Kind::badUrl) << url;
    }

    std::string closedUrl;
    {
        LoopbackServer closed;
        closed.start();
        closedUrl = closed.url("/");
    }
    HttpRequest refused;
    refused.url = closedUrl;
    EXPECT_EQ(kindOf([&] { client_.send(refused); }), HttpError::Kind::cannotConnect);
}

TEST_F(HttpClientTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
    HttpRequest request = get("/hello");
    request.headers = {{"X-Injected", "a\r\nX-Other: b"}};

    EXPECT_THROW(client_.send(request), HttpError);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, AStopRequestEndsAWaitingRequest) {
    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
        return kindOf([&] { client_.send(get("/stall"), stop.get_token()); });
    });
    ASSERT_TRUE(server_.waitForRequests(1));
    stop.request_stop();

    EXPECT_EQ(result.get(), HttpError::Kind::cancelled);

    // Already stopped: nothing is sent.
    EXPECT_EQ(kindOf([&] { client_.send(get("/hello"), stop.get_token()); }), HttpError::Kind::cancelled);
    EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(HttpClientTest, DownloadWritesTheFileAndReportsProgress) {
    fs::path destination = folder_ / "model.bin";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

    HttpResponse response = client_.download(get("/file"), destination, [&](std::uint64_t received, std::uint64_t expected) {
        reports.emplace_back(received, expected);
    });

    const std::uint64_t size = payload().size();
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(readFile(destination), payload());
    EXPECT_THAT(folderEntries(folder_), ::testing::ElementsAre("model.bin"));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), std::make_pair(size, size));
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].first, reports[i].first);
    }
}

TEST_F(HttpClientTest, FailedDownloadsLeaveTheDestinationAsItWas) {
    struct Case {
        std::string path;
        HttpError::Kind kind;
        long status;
    };
    const std::vector<Case> cases = {
        {"/missing", HttpError::Kind::badStatus, 404},
        {"/short", HttpError::Kind::incompleteBody, 0},
        {"/loop", HttpError::Kind::tooManyRedirects, 0},
    };
    fs::path destination = folder_ / "model.bin";
    std::ofstream(destination) << "previous version";

    for (const auto& c : cases) {
        try {
            client_.download(get(c.path), destination);
            ADD_FAILURE() << c.path << " did not fail";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.path << ": " << error.what();
            EXPECT_EQ(error.statusCode(), c.status) << c.path;
        }
        EXPECT_EQ(readFile(destination), "previous version") << c.path;
        EXPECT_THAT(folderEntries(folder_), ::testing::ElementsAre("model.bin")) << c.path;
    }

    fs::path missingFolder = folder_ / "absent" / "model.bin";
    EXPECT_EQ(kindOf([&] { client_.download(get("/file"), missingFolder); }), HttpError::Kind::io);
}

TEST_F(HttpClientTest, ACancelledDownloadLeavesNoFile) {
    fs::path destination = folder_ / "model.bin";
    std::stop_source stop;
    std::promise<void> started;
    bool announced = false;

    auto result = std::async(std::launch::async, [&] {
        return kindOf([&] {
            client_.download(get("/slow-file"), destination,
                             [&](std::uint64_t, std::uint64_t expected) {
                                 if (!announced) {
                                     announced = true;
                                     EXPECT_EQ(expected, 1u << 20);
                                     started.set_value();
                                 }
                             },
                             stop.get_token());
        });
    });
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    stop.request_stop();

    EXPECT_EQ(result.get(), HttpError::Kind::cancelled);
    EXPECT_TRUE(folderEntries(folder_).empty());
}

TEST_F(HttpClientTest, ExplicitProxySettingsReplaceTheEnvironment) {
    LoopbackServer proxy;
    proxy.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();

    HttpRequest remote;
    remote.url = "http://murmly.invalid/resource";
    HttpResponse viaProxy = HttpClient(ProxySettings{proxy.url("/"), std::nullopt}).send(remote);
    EXPECT_EQ(viaProxy.body, "via proxy");
    const auto proxied = proxy.requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_THAT(proxied.front().header("Host"), ::testing::HasSubstr("murmly.invalid"));

    ::setenv("http_proxy", proxy.url("/").c_str(), 1);
    ::setenv("no_proxy", "", 1);
    HttpResponse fromEnvironment = HttpClient().send(get("/hello"));
    HttpResponse direct = HttpClient(ProxySettings{}).send(get("/hello"));
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");

    EXPECT_EQ(fromEnvironment.body, "via proxy");
    EXPECT_EQ(direct.body, "Hello, world");
    EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace foundation
