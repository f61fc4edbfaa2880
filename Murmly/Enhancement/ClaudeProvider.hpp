#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Murmly/Enhancement/LLMProvider.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "Platform/Foundation/HttpClient.hpp"

namespace foundation {
class UserDefaults;
}

namespace murmly {

class APIKeyStore;

/// Enhancement through the Claude Messages API with the user's own key (read from the
/// key store for every request). Calls block and are serialised; run them off the GUI thread.
class ClaudeProvider final : public LLMProvider {
public:
    /// The small model the key check talks to, whatever the setting says.
    static constexpr const char* keyCheckModel = "claude-haiku-4-5-20251001";
    static constexpr const char* messagesPath = "/v1/messages";

    /// Reads the key from `keys` and the model from `settings` at every request.
    ClaudeProvider(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings,
                   ServiceEndpoint endpoint = ServiceEndpoint::claude());

    std::string name() const override { return "Claude"; }

    /// The POST request to the messages endpoint with its three headers and no body. Throws
    /// MurmlyError apiKeyMissing("Claude") when no key is stored.
    foundation::HttpRequest makeRequest(std::chrono::milliseconds timeout) const;

    std::string enhance(const std::string& text, const std::string& systemPrompt) override;
    /// True exactly when a one-token request with the stored key is answered with status 200.
    bool validateKey() override;
    /// The reply to the one-token key check, the key redacted from its body; none without a
    /// request when the key cannot travel in a header. Throws apiKeyMissing without a key, and
    /// when no answer comes.
    std::optional<foundation::HttpResponse> keyCheckReply();

private:
    struct Prepared {
        foundation::HttpRequest request;
        std::string key;      ///< as stored, and as the request carries it
        std::string readKey;  ///< as the service reads it (providertext::keyAsRead): what is redacted
    };
    Prepared prepare(std::chrono::milliseconds timeout) const;

    std::shared_ptr<APIKeyStore> keys_;
    const foundation::UserDefaults& settings_;
    ServiceEndpoint endpoint_;
    foundation::HttpClient http_;
};

}  // namespace murmly
