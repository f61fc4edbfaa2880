#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include "Murmly/Core/Settings.hpp"

#include <nlohmann/json.hpp>

#include "Murmly/Enhancement/APIKeyCheck.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

namespace murmly {
namespace {

const sonaric::AppLogger logger{"com.murmly.app", "OpenAIProvider"};

/// The answer of a chat-completions reply: choices[0].message.content, when every element of
/// "choices" is an object.
std::optional<std::string> answerText(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return std::nullopt;
    }
    const auto message = choices->front().find("message");
    if (message == choices->front().end() || !message->is_object()) return std::nullopt;
    const auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::nullopt;
    return content->get<std::string>();
}

}  // namespace

OpenAIProvider::OpenAIProvider(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings,
                               ServiceEndpoint endpoint)
    : keys_(std::move(keys)), settings_(settings), endpoint_(std::move(endpoint)) {}

std::string OpenAIProvider::enhance(const std::string& text, const std::string& systemPrompt) {
    const std::optional<std::string> key = keys_->require(APIKeyProvider::openai, "OpenAI");
    if (auto problem = endpoint_.problem()) throw MurmlyError::networkError(*problem);
    if (!providertext::isHeaderSafe(*key)) {
        throw MurmlyError::llmEnhancementFailed(
            "The stored OpenAI API key contains a line break or another control character. Enter the key again.");
    }

    foundation::HttpRequest request;
    request.method = "POST";
    request.url = endpoint_.url(completionsPath);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *key}};
    request.timeout = endpoint_.enhanceTimeout;
    request.followRedirects = false;
    const nlohmann::json body = {
        {"model", Settings::read(settings_, Settings::openAIModel)},
        {"temperature", 0.3},
        // The same bound as the Claude request's: a clean-up never needs more, and an endless
        // answer ends there.
        {"max_completion_tokens", ServiceEndpoint::maximumAnswerTokens},
        {"messages", nlohmann::json::array({{{"role", "system"}, {"content", systemPrompt}},
                                            {{"role", "user"}, {"content", text}}})},
    };
    request.body = body.dump();

    const foundation::HttpResponse response = endpoint_.send(http_, request, "OpenAI");
    // What the service read of the key is what it may echo.
    const std::string readKey = providertext::keyAsRead(*key);
    if (response.statusCode <= 0) throw MurmlyError::networkError("Invalid response");
    if (response.statusCode != 200) {
        logger.warning("The OpenAI API answered with status " + std::to_string(response.statusCode));
        if (APIKeyCheck::refusesKey(response.statusCode, response.body)) {
            keys_->markRefused(APIKeyProvider::openai, *key);
        }
        throw providertext::statusError("OpenAI", response.statusCode, response.body, readKey);
    }
    const nlohmann::json reply = foundation::JsonReading::parse(response.body, "the OpenAI API's answer");
    const std::optional<std::string> answer = answerText(reply);
    if (!answer) throw MurmlyError::llmEnhancementFailed("Unexpected OpenAI API response format");
    return ServiceEndpoint::checkedAnswer(*answer, "OpenAI", readKey);
}

bool OpenAIProvider::validateKey() {
    const std::optional<foundation::HttpResponse> reply = keyCheckReply();
    return reply && reply->statusCode == 200;
}

std::optional<foundation::HttpResponse> OpenAIProvider::keyCheckReply() {
    const std::optional<std::string> key = keys_->load(APIKeyProvider::openai);
    if (!key || !providertext::isHeaderSafe(*key)) return std::nullopt;
    if (auto problem = endpoint_.problem()) throw MurmlyError::networkError(*problem);

    foundation::HttpRequest request;
    request.method = "GET";
    request.url = endpoint_.url(modelsPath);
    request.headers = {{"Authorization", "Bearer " + *key}};
    request.timeout = endpoint_.validateTimeout;
    request.followRedirects = false;
    request.maximumBodySize = endpoint_.maximumReplySize;
    foundation::HttpResponse reply = http_.send(request);
    reply.body = providertext::redacted(std::move(reply.body), providertext::keyAsRead(*key));
    return reply;
}

}  // namespace murmly
