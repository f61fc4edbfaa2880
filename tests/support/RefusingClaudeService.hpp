#pragma once

// A Claude API on 127.0.0.1 that refuses every message with status 403 and the body the test
// sets, for the key checks of the views. While it lives, every Claude provider made afresh talks
// to it (MURMLY_CLAUDE_BASE_URL); the variable is removed again when it goes, however the test
// ends. Link murmly_loopback_server (tests/support/LoopbackServer.cmake).
//
//     murmly::test::RefusingClaudeService service;
//     service.refuseWith(RefusingClaudeService::notThisModel);

#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

namespace murmly::test {

class RefusingClaudeService {
public:
    /// Claude's refusals of a model the key may not use, and of a wrong key.
    static constexpr const char* notThisModel =
        R"({"type":"error","error":{"type":"permission_error","message":"no access to the model"}})";
    static constexpr const char* wrongKey =
        R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";

    RefusingClaudeService() {
        server_.http().Post(ClaudeProvider::messagesPath, [this](const httplib::Request&, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            response.status = 403;
            response.set_content(body_, "application/json");
        });
        server_.start();
        ::setenv(ServiceEndpoint::claudeOverrideVariable, server_.url("").c_str(), 1);
    }
    ~RefusingClaudeService() { ::unsetenv(ServiceEndpoint::claudeOverrideVariable); }
    RefusingClaudeService(const RefusingClaudeService&) = delete;
    RefusingClaudeService& operator=(const RefusingClaudeService&) = delete;

    void refuseWith(std::string body) {
        std::lock_guard lock(mutex_);
        body_ = std::move(body);
    }

private:
    LoopbackServer server_;
    std::mutex mutex_;
    std::string body_;
};

}  // namespace murmly::test
