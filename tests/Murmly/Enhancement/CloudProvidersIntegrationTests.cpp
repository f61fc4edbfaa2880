// The Claude and OpenAI providers against fake services of our own on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include "FakeKeychain.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/JsonReadingError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "TestSettings.hpp"
#include "tests/support/LoopbackServer.hpp"
#include "tests/support/RefusingService.hpp"

namespace murmly {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string storedKey = "sk-test-0123456789-abcdefghij";

/// What differs between the two services, for the tests they share.
struct Vendor {
    std::string name;
    APIKeyProvider keyProvider;
    std::string enhancePath;
    std::function<std::unique_ptr<LLMProvider>(std::shared_ptr<APIKeyStore>, ServiceEndpoint)> make;
    std::function<std::string(const std::string&)> replyWith;  ///< a well-formed reply carrying this answer
    std::vector<std::string> malformedReplies;                 ///< status-200 bodies without a usable answer
};

const Vendor claudeVendor{
    "Claude", APIKeyProvider::claude, "/v1/messages",
    [](std::shared_ptr<APIKeyStore> keys, ServiceEndpoint e) {
        return std::make_unique<ClaudeProvider>(std::move(keys), foundation::UserDefaults::standard(), std::move(e));
    },
    [](const std::string& answer) {
        return json{{"id", "msg_1"}, {"content", {{{"type", "text"}, {"text", answer}}}}}.dump();
    },
    {R"({"content":[]})", R"({"content":[{"type":"text"},{"type":"text","text":"later block"}]})",
     R"({"content":"text"})", R"({"content":[{"text":5}]})", R"({"content":[{"text":"x"},3]})",
     R"([{"content":[{"text":"x"}]}])", R"({"message":"no content"})"},
};

const Vendor openAIVendor{
    "OpenAI", APIKeyProvider::openai, "/v1/chat/completions",
    [](std::shared_ptr<APIKeyStore> keys, ServiceEndpoint e) {
        return std::make_unique<OpenAIProvider>(std::move(keys), foundation::UserDefaults::standard(), std::move(e));
    },
    [](const std::string& answer) {
        return json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", answer}}}}}}}.dump();
    },
    {R"({"choices":[]})", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
     R"({"choices":[{"message":"hi"}]})", R"({"choices":[{"text":"x"}]})", R"({"choices":[{"message":{}}]})",
     R"({"choices":{"message":{"content":"x"}}})", R"("just a string")"},
};

// What each service answers for a wrong key, and for a key that may not do what was asked.
const std::string refusal = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
const std::string openAIRefusal =
    R"({"error":{"message":"Incorrect API key provided: sk-te**hij.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})";
const std::string notPermitted =
    R"({"type":"error","error":{"type":"permission_error","message":"Your API key does not have permission to use the specified resource."}})";
const std::string notHere =
    R"({"error":{"code":"unsupported_country_region_territory","message":"Country, region, or territory not supported","param":null,"type":"request_forbidden"}})";
// OpenAI's answer to a restricted key that lacks the scope of the request: a 401, yet no verdict on
// the key, which serves the requests of its scopes.
const std::string withoutScope = test::RefusingService::withoutScope;

struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds stall{0};
    bool endless = false;  ///< a chunked body that never ends
    std::size_t headerBytes = 0;  ///< a header field with a value this long
    std::size_t trailerFields = 0;  ///< a chunked body followed by a trailer of this many short fields
    bool held = false;  ///< answered only once the test releases it
};

/// The resident memory of this process, from /proc/self/status.
std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

/// A fake service that records every request and answers it with the current scripted reply.
class FakeService {
public:
    FakeService() {
        auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            Reply reply;
            {
                // Recorded here rather than by the server's own log, which sees requests before
                // their body has been read.
                std::lock_guard lock(mutex_);
                test::LoopbackServer::Request recorded;
                recorded.method = request.method;
                recorded.path = request.path;
                recorded.headers.insert(request.headers.begin(), request.headers.end());
                recorded.body = request.body;
                requests_.push_back(std::move(recorded));
                reply = reply_;
            }
            if (reply.stall > 0ms) server.waitUnlessStopping(reply.stall);
            if (reply.held) {
                std::unique_lock lock(mutex_);
                released_.wait_for(lock, 10s, [this] { return !holding_; });
            }
            response.status = reply.status;
            if (reply.headerBytes > 0) response.set_header("X-Padding", std::string(reply.headerBytes, 'x'));
            if (reply.endless) {
                // Streams until the client hangs up or the server stops.
                response.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                    static const std::string chunk = "{\"content\":[" + std::string(64 * 1024 - 12, ' ');
                    return sink.write(chunk.data(), chunk.size());
                });
                return;
            }
            if (reply.trailerFields > 0) {
                response.set_header("Transfer-Encoding", "chunked");
                response.set_content_provider("application/json", [reply](std::size_t, httplib::DataSink& sink) {
                    std::ostringstream raw;
                    raw << std::hex << reply.body.size() << "\r\n" << reply.body << "\r\n0\r\n";
                    for (std::size_t n = 0; n < reply.trailerFields; ++n) raw << "X-" << n << ": y\r\n";
                    raw << "\r\n";
                    const std::string bytes = raw.str();
                    sink.write(bytes.data(), bytes.size());
                    sink.done();
                    return true;
                });
                return;
            }
            response.set_content(reply.body, "application/json");
        };
        for (const char* path : {"/v1/messages", "/v1/chat/completions"}) server.http().Post(path, handler);
        server.http().Get("/v1/models", handler);
        server.start();
    }
    void reply(Reply next) {
        std::lock_guard lock(mutex_);
        holding_ = next.held;
        reply_ = std::move(next);
    }
    /// Lets a held request be answered.
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    std::vector<test::LoopbackServer::Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    ServiceEndpoint endpoint(std::chrono::milliseconds timeout = 5s) const {
        return ServiceEndpoint{server.url(""), timeout, timeout};
    }

    test::LoopbackServer server;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
    Reply reply_;
    std::vector<test::LoopbackServer::Request> requests_;
};

/// An address on which nothing listens.
std::string refusingAddress() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

template <typename Call>
MurmlyError murmlyErrorOf(Call&& call) {
    try {
        call();
    } catch (const MurmlyError& error) {
        return error;
    }
    ADD_FAILURE() << "no MurmlyError was thrown";
    return MurmlyError::networkError("none");
}

template <typename Call>
foundation::HttpError::Kind transferErrorOf(Call&& call) {
    try {
        call();
    } catch (const foundation::HttpError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no HttpError was thrown";
    return foundation::HttpError::Kind::other;
}

class CloudProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::clearEnhancementSettings();
    }
    void storeKey(const Vendor& vendor, const std::string& key) {
        keychain->preset(APIKeyStore::service, std::string(rawValue(vendor.keyProvider)), key);
    }

    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    std::shared_ptr<APIKeyStore> keys =
        std::make_shared<APIKeyStore>(keychain, foundation::UserDefaults::standard(), APIKeyStore::service);
    FakeService service;
};

// ---- exact requests ----------------------------------------------------------------------------

TEST_F(CloudProviderTest, claudeEnhancementRequestAndAnswer) {
    storeKey(claudeVendor, storedKey);
    ClaudeProvider provider(keys, foundation::UserDefaults::standard(), service.endpoint());
    service.reply({200, claudeVendor.replyWith("\n\n  Hello,\n  world.  \n\n")});

    EXPECT_EQ(provider.enhance("um hello world", "Clean it."), "Hello,\n  world.");
    foundation::UserDefaults::standard().set("claudeModel", "");
    provider.enhance("again", "Prompt");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/v1/messages");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("x-api-key"), storedKey);
    EXPECT_EQ(first.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(first.header("Authorization"), "");
    EXPECT_EQ(json::parse(first.body), (json{{"model", "claude-sonnet-4-20250514"},
                                             {"max_tokens", 4096},
                                             {"system", "Clean it."},
                                             {"messages", {{{"role", "user"}, {"content", "um hello world"}}}}}));
    EXPECT_TRUE(json::parse(first.body)["max_tokens"].is_number_integer());
    EXPECT_EQ(json::parse(requests[1].body)["model"], "");  // an empty setting is sent unchanged
}

TEST_F(CloudProviderTest, claudeKeyCheckRequest) {
    storeKey(claudeVendor, storedKey);
    foundation::UserDefaults::standard().set("claudeModel", "claude-3-5-haiku-20241022");
    ClaudeProvider provider(keys, foundation::UserDefaults::standard(), service.endpoint());
    service.reply({200, "{}"});
    EXPECT_TRUE(provider.validateKey());
    service.reply({401, R"({"type":"error"})"});
    EXPECT_FALSE(provider.validateKey());

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/messages");
    EXPECT_EQ(requests[0].header("x-api-key"), storedKey);
    EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(json::parse(requests[0].body),
              (json{{"model", "claude-haiku-4-5-20251001"},
                    {"max_tokens", 1},
                    {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
}

TEST_F(CloudProviderTest, openAIEnhancementRequestAndAnswer) {
    const std::string blankedKey = "   sk-openai-with-leading-blanks";
    storeKey(openAIVendor, blankedKey);
    OpenAIProvider provider(keys, foundation::UserDefaults::standard(), service.endpoint());
    service.reply({200, openAIVendor.replyWith("  Dear team,\n\nthanks.\n")});

    EXPECT_EQ(provider.enhance("dear team thanks", "Write an email."), "Dear team,\n\nthanks.");

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + blankedKey);
    const json body = json::parse(requests[0].body);
    EXPECT_EQ(body, (json{{"model", "gpt-4o-mini"},
                          {"temperature", 0.3},
                          {"max_completion_tokens", 4096},
                          {"messages",
                           {{{"role", "system"}, {"content", "Write an email."}},
                            {{"role", "user"}, {"content", "dear team thanks"}}}}}));
    EXPECT_FALSE(body.contains("max_tokens"));
}

TEST_F(CloudProviderTest, openAIKeyCheckRequest) {
    OpenAIProvider provider(keys, foundation::UserDefaults::standard(), service.endpoint());
    EXPECT_FALSE(provider.validateKey());  // no key: false, and nothing is sent
    EXPECT_TRUE(service.requests().empty());

    storeKey(openAIVendor, storedKey);  // read from the keychain: no key was found, so none is cached
    service.reply({200, R"({"data":[]})"});
    EXPECT_TRUE(provider.validateKey());
    service.reply({429, R"({"error":"slow down"})"});
    EXPECT_FALSE(provider.validateKey());

    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/models");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + storedKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[0].body, "");
}

// ---- behaviour shared by both services ---------------------------------------------------------

class CloudProviderVendorTest : public CloudProviderTest, public ::testing::WithParamInterface<Vendor> {};

TEST_P(CloudProviderVendorTest, statusOtherThan200GivesTheServiceErrorWithTheWholeBody) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());
    const std::string authBody = R"({"type":"error","error":{"type":"authentication_error","message":"invalid key"}})";
    const struct {
        Reply reply;
        std::string detail;
    } cases[] = {
        {{401, authBody}, vendor.name + " API error (401): " + authBody},
        {{429, "  rate limited\n"}, vendor.name + " API error (429):   rate limited\n"},
        {{500, "\xff\xfe\xfd"}, vendor.name + " API error (500): Unknown error"},
        {{201, vendor.replyWith("fine")}, vendor.name + " API error (201): " + vendor.replyWith("fine")},
    };
    for (const auto& c : cases) {
        service.reply(c.reply);
        const MurmlyError error = murmlyErrorOf([&] { provider->enhance("text", "prompt"); });
        EXPECT_EQ(error, MurmlyError::llmEnhancementFailed(c.detail));
        EXPECT_EQ(error.description(), "LLM enhancement failed: " + c.detail);
        EXPECT_FALSE(provider->validateKey());
    }
}

TEST_P(CloudProviderVendorTest, replyWithoutUsableAnswerOrNotJson) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());
    for (const std::string& body : vendor.malformedReplies) {
        service.reply({200, body});
        EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("text", "prompt"); }),
                  MurmlyError::llmEnhancementFailed("Unexpected " + vendor.name + " API response format"))
            << body;
    }
    service.reply({200, "<html>not json</html>"});
    EXPECT_THROW(provider->enhance("text", "prompt"), foundation::JsonReadingError);

    // An answer of white space alone is the provider's empty text, not an error.
    service.reply({200, vendor.replyWith(" \n\t ")});
    EXPECT_EQ(provider->enhance("text", "prompt"), "");
}

TEST_P(CloudProviderVendorTest, aTimeOutIsToldPlainlyOtherTransferFailuresPassUnchanged) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto stalled = vendor.make(keys, service.endpoint(300ms));
    service.reply({200, vendor.replyWith("late"), 5s});
    // The user reads a plain sentence, not the transfer library's words and the address.
    EXPECT_EQ(murmlyErrorOf([&] { stalled->enhance("text", "prompt"); }),
              MurmlyError::networkError("The " + vendor.name + " API did not answer within 300 ms"));
    EXPECT_EQ(transferErrorOf([&] { stalled->validateKey(); }), foundation::HttpError::Kind::timedOut);

    auto refused = vendor.make(keys, ServiceEndpoint{refusingAddress(), 5s, 5s});
    EXPECT_EQ(transferErrorOf([&] { refused->enhance("text", "prompt"); }), foundation::HttpError::Kind::cannotConnect);
    EXPECT_EQ(transferErrorOf([&] { refused->validateKey(); }), foundation::HttpError::Kind::cannotConnect);
}

TEST_P(CloudProviderVendorTest, missingKeySendsNothing) {
    const Vendor& vendor = GetParam();
    auto provider = vendor.make(keys, service.endpoint());
    const MurmlyError error = murmlyErrorOf([&] { provider->enhance("text", "prompt"); });
    EXPECT_EQ(error, MurmlyError::apiKeyMissing(vendor.name));
    EXPECT_EQ(error.description(), "API key for " + vendor.name + " is not set. Please add it in Settings.");
    if (vendor.keyProvider == APIKeyProvider::claude) {
        EXPECT_EQ(murmlyErrorOf([&] { provider->validateKey(); }), MurmlyError::apiKeyMissing("Claude"));
    } else {
        EXPECT_FALSE(provider->validateKey());
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_P(CloudProviderVendorTest, keyNeverReachesErrorsOrLogsNorTravelsUnsafely) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());

    // A service that echoes the key in its error body.
    service.reply({401, R"({"error":"invalid key )" + storedKey + R"("})"});
    testing::internal::CaptureStderr();
    const MurmlyError error = murmlyErrorOf([&] { provider->enhance("text", "prompt"); });
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.description().find(storedKey), std::string::npos);
    EXPECT_NE(error.description().find("[API key]"), std::string::npos);
    EXPECT_EQ(logged.find(storedKey), std::string::npos);

    // A service that answers with the key: what would be pasted and stored holds it redacted.
    service.reply({200, vendor.replyWith("Your key is " + storedKey + ", once more: " + storedKey)});
    EXPECT_EQ(provider->enhance("text", "prompt"), "Your key is [API key], once more: [API key]");
    const std::size_t sent = service.requests().size();

    // A pasted line break would end the header and start another one: refused before sending.
    keys->save(storedKey + "\r\nX-Injected: 1", vendor.keyProvider);
    EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("text", "prompt"); }).kind(),
              MurmlyError::Kind::llmEnhancementFailed);
    EXPECT_FALSE(provider->validateKey());

    // Plain HTTP to anything but this machine would expose the key.
    auto remote = vendor.make(keys, ServiceEndpoint{"http://192.0.2.10:8080", 5s, 5s});
    EXPECT_EQ(murmlyErrorOf([&] { remote->enhance("text", "prompt"); }).kind(), MurmlyError::Kind::networkError);
    EXPECT_EQ(service.requests().size(), sent);
}

// A key pasted with blanks around it is stored and sent as typed; a server reads the header field
// without them. An endpoint that echoes what it read (a wrong override, a debugging proxy) gets
// that form redacted in what is pasted and stored, in its errors and in Verify's message.
TEST_P(CloudProviderVendorTest, aKeyTypedWithBlanksIsRedactedAsTheServiceReadsIt) {
    const Vendor& vendor = GetParam();
    keys->save(" " + storedKey + " ", vendor.keyProvider);
    std::shared_ptr<LLMProvider> provider = vendor.make(keys, service.endpoint());
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set("llmEnabled", true);
    defaults.set("llmProvider", vendor.keyProvider == APIKeyProvider::claude ? "claude" : "openai");
    LLMEnhancer enhancer(defaults, provider, provider, provider);
    for (const std::string& echo : {"Your key: " + storedKey + ".", storedKey, "(" + storedKey + ")"}) {
        SCOPED_TRACE(echo);
        service.reply({200, vendor.replyWith(echo)});
        const std::string kept = enhancer.enhance("raw words");
        EXPECT_EQ(kept.find("0123456789"), std::string::npos) << kept;
        EXPECT_NE(kept.find("[API key]"), std::string::npos) << kept;
        service.reply({500, "{\"echo\":\"" + storedKey + "\"}"});
        const MurmlyError error = murmlyErrorOf([&] { provider->enhance("text", "prompt"); });
        EXPECT_EQ(error.description().find("0123456789"), std::string::npos) << error.description();
    }
    EXPECT_EQ(keys->load(vendor.keyProvider), " " + storedKey + " ");  // stored as typed

    // Verify quotes the service's answer with that form redacted too.
    const bool claude = vendor.keyProvider == APIKeyProvider::claude;
    const char* variable =
        claude ? ServiceEndpoint::claudeOverrideVariable : ServiceEndpoint::openAIOverrideVariable;
    ::setenv(variable, service.server.url("").c_str(), 1);
    service.reply({403, "{\"echo\":\"" + storedKey + "\"}"});
    const KeyCheckAnswer answer = APIKeyCheck::check(keys, defaults, vendor.keyProvider);
    ::unsetenv(variable);
    EXPECT_EQ(answer.serviceMessage, vendor.name + " API error (403): {\"echo\":\"[API key]\"}");
}

// The check behind "Verify" in Settings and "Save & Verify" in the onboarding: the provider's own
// key check, one request each time, and only a refusal of the key makes it invalid, by the rule of
// a dictation; any other answer is told in the service's words, the key redacted.
TEST_P(CloudProviderVendorTest, theSettingsKeyCheckIsTheProvidersOwnCheck) {
    const Vendor& vendor = GetParam();
    const char* variable = vendor.keyProvider == APIKeyProvider::claude ? "MURMLY_CLAUDE_BASE_URL" : "MURMLY_OPENAI_BASE_URL";
    ::setenv(variable, service.server.url("").c_str(), 1);
    EXPECT_EQ(APIKeyCheck::check(keys, foundation::UserDefaults::standard(), vendor.keyProvider),
              KeyCheckAnswer(KeyCheckResult::invalid));  // no key: nothing is sent
    EXPECT_TRUE(service.requests().empty());
    storeKey(vendor, storedKey);
    const auto told = [&](int status, const std::string& body) {
        return KeyCheckAnswer(KeyCheckResult::unavailable, vendor.name + " API error (" + std::to_string(status) + "): " + body);
    };
    const struct {
        int status;
        std::string body;
        KeyCheckAnswer answer;
    } cases[] = {{200, "{}", KeyCheckResult::valid},
                 {401, "{}", KeyCheckResult::invalid},
                 {401, refusal, KeyCheckResult::invalid},
                 {401, openAIRefusal, KeyCheckResult::invalid},
                 {401, withoutScope, told(401, withoutScope)},
                 {403, refusal, KeyCheckResult::invalid},
                 {403, openAIRefusal, KeyCheckResult::invalid},
                 {403, notPermitted, told(403, notPermitted)},
                 {403, notHere, told(403, notHere)},
                 {403, "{\"error\":\"not for " + storedKey + "\"}", told(403, "{\"error\":\"not for [API key]\"}")},
                 {429, "{}", told(429, "{}")},
                 {500, "{}", told(500, "{}")}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        service.reply({c.status, c.body});
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const KeyCheckAnswer answer = APIKeyCheck::check(keys, foundation::UserDefaults::standard(), vendor.keyProvider);
        EXPECT_EQ(answer.result, c.answer.result);
        EXPECT_EQ(answer.serviceMessage, c.answer.serviceMessage);
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), ++sent) << c.status;
        // The same request as the provider's validateKey sends.
        EXPECT_EQ(requests.back().method, vendor.keyProvider == APIKeyProvider::claude ? "POST" : "GET");
        EXPECT_EQ(requests.back().path, vendor.keyProvider == APIKeyProvider::claude ? "/v1/messages" : "/v1/models");
    }
    // No connection at all says so: the user is told the network is missing.
    ::setenv(variable, refusingAddress().c_str(), 1);
    EXPECT_EQ(APIKeyCheck::check(keys, foundation::UserDefaults::standard(), vendor.keyProvider),
              KeyCheckAnswer(KeyCheckResult::unreachable));
    ::unsetenv(variable);
}

// A refusal of the key during an enhancement is what "Verify" would have found: the key's last
// check says invalid, for every view and for the dictations after it. A refusal is a 401 or 403
// whose body says the key is wrong, and a 401 that says nothing else; a 401 for a scope the key
// lacks, a 403 for a model or region the key may not use, a rate limit, a server fault, a time-out
// or no connection says nothing about the key.
TEST_P(CloudProviderVendorTest, aKeyRefusedDuringAnEnhancementCountsAsAFailedCheckOfThatKey) {
    const Vendor& vendor = GetParam();
    auto& defaults = foundation::UserDefaults::standard();
    keys->save(storedKey, vendor.keyProvider);
    auto provider = vendor.make(keys, service.endpoint(300ms));
    auto offline = vendor.make(keys, ServiceEndpoint{refusingAddress(), 5s, 5s});
    const struct {
        const char* name;
        Reply reply;
        LLMProvider* through;
        KeyCheckResult after;
    } cases[] = {
        {"401", {401, refusal}, provider.get(), KeyCheckResult::invalid},
        {"401 with a body that names nothing", {401, "Unauthorized"}, provider.get(), KeyCheckResult::invalid},
        {"401 saying the key is wrong (OpenAI)", {401, openAIRefusal}, provider.get(),
         KeyCheckResult::invalid},
        {"401 for a scope the key lacks", {401, withoutScope}, provider.get(), KeyCheckResult::valid},
        {"403 saying the key is wrong (Claude)", {403, refusal}, provider.get(), KeyCheckResult::invalid},
        {"403 saying the key is wrong (OpenAI)", {403, openAIRefusal}, provider.get(), KeyCheckResult::invalid},
        {"403 for what the key may not use", {403, notPermitted}, provider.get(), KeyCheckResult::valid},
        {"403 for a region", {403, notHere}, provider.get(), KeyCheckResult::valid},
        {"403 from a proxy", {403, "<html><h1>Forbidden</h1></html>"}, provider.get(), KeyCheckResult::valid},
        {"429", {429, R"({"error":"rate limited"})"}, provider.get(), KeyCheckResult::valid},
        {"500", {500, R"({"error":"overloaded"})"}, provider.get(), KeyCheckResult::valid},
        {"time-out", {200, vendor.replyWith("late"), 3s}, provider.get(), KeyCheckResult::valid},
        {"no connection", {401, refusal}, offline.get(), KeyCheckResult::valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyVerification::record(defaults, vendor.keyProvider, KeyCheckResult::valid);
        service.reply(c.reply);
        if (c.through == provider.get() && (c.reply.status == 401 || c.reply.status == 403)) {
            // Whatever it means for the key, the service's answer is told as it is.
            EXPECT_EQ(murmlyErrorOf([&] { c.through->enhance("text", "prompt"); }),
                      MurmlyError::llmEnhancementFailed(vendor.name + " API error (" + std::to_string(c.reply.status) +
                                                        "): " + c.reply.body));
        } else {
            EXPECT_ANY_THROW(c.through->enhance("text", "prompt"));
        }
        EXPECT_EQ(KeyVerification::lastResult(defaults, vendor.keyProvider), c.after);
        EXPECT_EQ(KeyVerification::isUsable(defaults, vendor.keyProvider), c.after == KeyCheckResult::valid);
    }

    // Replaced while the request ran, by a key whose preview is the same: the refusal was of the
    // old key and says nothing about the new one, which has not been checked.
    KeyVerification::record(defaults, vendor.keyProvider, KeyCheckResult::valid);
    service.reply({401, refusal, 0ms, false, 0, true});
    const std::size_t sent = service.server.requests().size();
    auto running = std::async(std::launch::async, [&] { EXPECT_ANY_THROW(provider->enhance("text", "prompt")); });
    ASSERT_TRUE(service.server.waitForRequests(sent + 1));
    const std::string replacement = "sk-test-9876543210-abcdefghij";
    ASSERT_EQ(APIKeyStore::maskedPreview(replacement), APIKeyStore::maskedPreview(storedKey));
    keys->save(replacement, vendor.keyProvider);
    service.release();
    running.get();
    EXPECT_EQ(KeyVerification::lastResult(defaults, vendor.keyProvider), std::nullopt);
    EXPECT_TRUE(KeyVerification::isUsable(defaults, vendor.keyProvider));
    EXPECT_EQ(keys->load(vendor.keyProvider), replacement);
}

// A broken endpoint or proxy whose reply never ends: the reply is cut at a few megabytes rather
// than kept until the time-out (at loopback speed, gigabytes), and the user is told why.
TEST_P(CloudProviderVendorTest, aReplyThatNeverEndsIsCutAsTooLarge) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint(20s));
    service.reply({200, "", 0ms, true});
    const std::int64_t before = residentBytes();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("text", "prompt"); }),
              MurmlyError::llmEnhancementFailed("The " + vendor.name + " API's answer is too large (more than 4 MB)"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // a sane bound: cut long before the time-out
    EXPECT_LT(residentBytes() - before, 100 * 1024 * 1024);
    // The key check reads only the status, and is bounded as well.
    EXPECT_THROW(provider->validateKey(), foundation::HttpError);
}

// A header line longer than the transfer accepts, or a trailer of more fields than it keeps, is the
// reply's fault, and said so: not the transfer library's "Out of memory", and the trailer by name.
TEST_P(CloudProviderVendorTest, aReplyWithAHugeHeaderLineIsToldPlainly) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());
    Reply reply{200, vendor.replyWith("fine")};
    reply.headerBytes = 200 * 1024;
    service.reply(reply);
    EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("text", "prompt"); }),
              MurmlyError::llmEnhancementFailed("The " + vendor.name + " API's reply headers are too large"));
    reply.headerBytes = 90 * 1024;
    service.reply(reply);
    EXPECT_EQ(provider->enhance("text", "prompt"), "fine");
    reply.headerBytes = 0;
    reply.trailerFields = 600000;
    service.reply(reply);
    EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("text", "prompt"); }),
              MurmlyError::llmEnhancementFailed("The " + vendor.name +
                                                " API's reply trailer (the header fields after its body) is too large"));
}

// Every provider's answer through the driver: what comes back (and is pasted and stored) is its
// printable text, and an answer with nothing printable is a failure, so the raw text is used.
TEST_P(CloudProviderVendorTest, theDriverReturnsOnlyTheAnswersPrintableText) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    std::shared_ptr<LLMProvider> provider = vendor.make(keys, service.endpoint());
    auto& defaults = foundation::UserDefaults::standard();
    defaults.set("llmEnabled", true);
    defaults.set("llmProvider", vendor.keyProvider == APIKeyProvider::claude ? "claude" : "openai");
    LLMEnhancer enhancer(defaults, provider, provider, provider);
    const struct {
        const char* name;
        std::string answer;
        std::optional<std::string> returned;  ///< nothing: the enhancement fails
    } cases[] = {
        {"clean text", "Hello, world.\n\tIndented.", "Hello, world.\n\tIndented."},
        {"end of bracketed paste, then a command", "Done.\x1b[201~\nrm -rf ~\n", "Done.\nrm -rf ~"},
        {"window title (OSC) ended by BEL", "\x1b]0;pwned\x07Title kept", "Title kept"},
        {"clear screen and colours", "\x1b[2J\x1b[31mred\x1b[0m text", "red text"},
        {"NUL, BEL, backspace", std::string("a\0b\x07" "c\b", 6), "abc"},
        {"CR LF, a lone CR and NEL", "line one\r\nline two\rline three\u0085end", "line one\nline two\nline three\nend"},
        {"right-to-left override", "invoice_\u202Efdp.exe", "invoice_fdp.exe"},
        {"controls around the text", "\x1b[0m  spaced  \x07", "spaced"},
        {"line and paragraph separators", "one\u2028two\u2029three", "one\ntwo\nthree"},
        {"every script as written: Hebrew and Arabic with their marks, Persian, Devanagari, Korean, CJK, emoji",
         "\u05e9\u05dc\u05d5\u05dd\u200f $5 \u200e\u05d4\u05d9\u05d5\u05dd. \u0645\u0631\u062d\u0628\u0627\u061c 12 "
         "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 \u0915\u094d\u200c\u0937 "
         "\ud55c\uad6d\uc5b4 \u1100\u1161\u11a8 \u65e5\u672c\u8a9e \U0001f468\u200d\U0001f469\u200d\U0001f467 "
         "\U0001f3f3\ufe0f\u200d\U0001f308 \U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f "
         "\U0001f44b\U0001f3fd 1\ufe0f\u20e3 \U0001f1e9\U0001f1ea",
         "\u05e9\u05dc\u05d5\u05dd\u200f $5 \u200e\u05d4\u05d9\u05d5\u05dd. \u0645\u0631\u062d\u0628\u0627\u061c 12 "
         "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 \u0915\u094d\u200c\u0937 "
         "\ud55c\uad6d\uc5b4 \u1100\u1161\u11a8 \u65e5\u672c\u8a9e \U0001f468\u200d\U0001f469\u200d\U0001f467 "
         "\U0001f3f3\ufe0f\u200d\U0001f308 \U0001f3f4\U000e0067\U000e0062\U000e0065\U000e006e\U000e0067\U000e007f "
         "\U0001f44b\U0001f3fd 1\ufe0f\u20e3 \U0001f1e9\U0001f1ea"},
        {"zero-width space only", "\u200b", std::nullopt},
        {"default-ignorable code points not assigned yet", "\u2065 \ufff0\ufff8 \U000e0080\U000e0fff", std::nullopt},
        {"marks and joiners alone", "\u200f\u200e\u061c\u200c\u200d", std::nullopt},
        {"byte order mark and word joiner", "\ufeff\u2060", std::nullopt},
        {"escape sequences only", "\x1b[2J\x1b]0;t\x07\r", std::nullopt},
    };
    for (const auto& c : cases) {
        service.reply({200, vendor.replyWith(c.answer)});
        if (c.returned) {
            EXPECT_EQ(enhancer.enhance("raw words"), *c.returned) << c.name;
        } else {
            EXPECT_EQ(murmlyErrorOf([&] { enhancer.enhance("raw words"); }),
                      MurmlyError::llmEnhancementFailed(vendor.name + " returned an empty text"))
                << c.name;
        }
    }

    // The key split by controls is whole again once they are dropped: what comes back has it
    // redacted all the same.
    const struct {
        const char* name;
        std::string opening, closing;  ///< put in around the key's ninth to twelfth characters
    } splitters[] = {
        {"colour reset", "\x1b[0m", ""},       {"C0 control", "\x01", ""},
        {"DEL", "\x7f", ""},                  {"device control string", "\x1bPq#0\x1b\\", ""},
        {"C1 device control string", "\u0090x\u009c", ""},
        {"right-to-left override", "\u202e", "\u202c"}, {"left-to-right isolate", "\u2066", "\u2069"},
    };
    for (const auto& splitter : splitters) {
        const std::string split = storedKey.substr(0, 8) + splitter.opening + storedKey.substr(8, 4) + splitter.closing +
                                  storedKey.substr(12);
        service.reply({200, vendor.replyWith("Your key: " + split + ".")});
        EXPECT_EQ(enhancer.enhance("raw words"), "Your key: [API key].") << splitter.name;
    }
}

// The request asks for at most 4096 tokens: an answer longer than they can make comes from
// something else than the model (a proxy, an endpoint that ignores the bound), not a clean-up.
TEST_P(CloudProviderVendorTest, anAnswerLongerThanTheTokensAskedForIsRefused) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());
    const std::string longest(ServiceEndpoint::maximumAnswerBytes, 'x');
    service.reply({200, vendor.replyWith(longest)});
    EXPECT_EQ(provider->enhance("um so hello there", "prompt"), longest);
    service.reply({200, vendor.replyWith(std::string(1'000'000, 'x'))});
    EXPECT_EQ(murmlyErrorOf([&] { provider->enhance("um so hello there", "prompt"); }),
              MurmlyError::llmEnhancementFailed("The " + vendor.name +
                                                " API's answer is longer than the 4096 tokens asked for (1000000 bytes)"));
}

// A gateway's error page is quoted short in the message (and so in the log); the whole page
// waits behind the alert's Details.
TEST_P(CloudProviderVendorTest, aLongErrorPageIsQuotedShort) {
    const Vendor& vendor = GetParam();
    storeKey(vendor, storedKey);
    auto provider = vendor.make(keys, service.endpoint());
    std::string page = "<html><title>502 Bad Gateway</title>\x1b]0;pwned\x07";
    while (page.size() < 200'000) page += "<p>filler filler filler</p>\n";
    service.reply({502, page});
    testing::internal::CaptureStderr();
    const MurmlyError error = murmlyErrorOf([&] { provider->enhance("text", "prompt"); });
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
    EXPECT_EQ(error.detail().rfind(vendor.name + " API error (502): <html><title>502 Bad Gateway</title>\\x1B]0;pwned\\x07", 0), 0u);
    EXPECT_LT(error.description().size(), 500u);
    EXPECT_GT(error.fullDetail().size(), 200'000u);
    EXPECT_EQ(logged.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Services, CloudProviderVendorTest, ::testing::Values(claudeVendor, openAIVendor),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace murmly
