#pragma once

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

/// Enhancement through the OpenAI chat-completions API with the user's own key (read from
/// APIKeyStore for every request). Calls block and are serialised; run them off the GUI thread.
class OpenAIProvider final : public LLMProvider {
public:
    /// Sent when "openAIModel" is not set.
    static constexpr const char* defaultModel = "gpt-4o-mini";
    static constexpr const char* completionsPath = "/v1/chat/completions";
    static constexpr const char* modelsPath = "/v1/models";

    /// Reads the key from `keys` and the model from `settings` at every request.
    OpenAIProvider(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings,
                   ServiceEndpoint endpoint = ServiceEndpoint::openAI());

    std::string name() const override { return "OpenAI"; }

    std::string enhance(const std::string& text, const std::string& systemPrompt) override;
    /// True exactly when the model listing with the stored key is answered with status 200;
    /// false without any request when no key is stored.
    bool validateKey() override;
    /// The reply to the model listing, the key redacted from its body; none without a request
    /// when no key is stored or the key cannot travel in a header. Throws when no answer comes.
    std::optional<foundation::HttpResponse> keyCheckReply();

private:
    std::shared_ptr<APIKeyStore> keys_;
    const foundation::UserDefaults& settings_;
    ServiceEndpoint endpoint_;
    foundation::HttpClient http_;
};

}  // namespace murmly
