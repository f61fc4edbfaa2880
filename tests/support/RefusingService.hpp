#pragma once

// The Claude and OpenAI APIs on 127.0.0.1, refusing every key check (Claude's one-token message,
// OpenAI's model listing) with the status and body the test sets, for the key checks of the
// views. While it lives, every cloud provider made afresh talks to it (MURMLY_CLAUDE_BASE_URL,
// MURMLY_OPENAI_BASE_URL); the variables are removed again when it goes, however the test ends.
// Link murmly_loopback_server (tests/support/LoopbackServer.cmake).
//
//     murmly::test::RefusingService service;
//     service.refuseWith(403, RefusingService::notThisModel);

#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace murmly::test {

class RefusingService {
public:
    /// Claude's refusals of a model the key may not use (403), and of a wrong key (401 or 403).
    static constexpr const char* notThisModel =
        R"({"type":"error","error":{"type":"permission_error","message":"no access to the model"}})";
    static constexpr const char* wrongKey =
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";
    /// OpenAI's refusals of a wrong key, and of a restricted key without the scope of the request
    /// (both with status 401).
    static constexpr const char* wrongOpenAIKey =
        R"({"error":{"message":"Incorrect API key provided: sk-pr**cd.","type":"invalid_request_error",)"
        R"("param":null,"code":"invalid_api_key"}})";
    static constexpr const char* withoutScope =
        R"({"error":{"message":"You have insufficient permissions for this operation. )"
        R"(Missing scopes: api.model.read.",)"
        R"("type":"invalid_request_error","param":null,"code":null}})";

    RefusingService() {
        const auto refuse = [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.status = status_;
            response.set_content(body_, "application/json");
        };
        server_.http().Post(ClaudeProvider::messagesPath, refuse);
        server_.http().Get(OpenAIProvider::modelsPath, refuse);
        server_.start();
        ::setenv(ServiceEndpoint::claudeOverrideVariable, server_.url("").c_str(), 1);
        ::setenv(ServiceEndpoint::openAIOverrideVariable, server_.url("").c_str(), 1);
    }
    ~RefusingService() {
        ::unsetenv(ServiceEndpoint::claudeOverrideVariable);
        ::unsetenv(ServiceEndpoint::openAIOverrideVariable);
    }
    RefusingService(const RefusingService&) = delete;
    RefusingService& operator=(const RefusingService&) = delete;

    void refuseWith(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

private:
    LoopbackServer server_;
    std::mutex mutex_;
    int status_ = 403;
    std::string body_;
};

}  // namespace murmly::test
