#include "Murmly/Enhancement/ClaudeProvider.hpp"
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

const sonaric::AppLogger logger{"com.murmly.app", "ClaudeProvider"};

/// The answer text of a Messages reply: content[0].text, when every element of "content" is an object.
std::optional<std::string> answerText(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto content = reply.find("content");
    if (content == reply.end() || !content->is_array() || content->empty()) return std::nullopt;
    for (const auto& block : *content) {
        if (!block.is_object()) return std::nullopt;
    }
    const auto text = content->front().find("text");
    if (text == content->front().end() || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
}

}  // namespace

ClaudeProvider::ClaudeProvider(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings,
                               ServiceEndpoint endpoint)
    : keys_(std::move(keys)), settings_(settings), endpoint_(std::move(endpoint)) {}

ClaudeProvider::Prepared ClaudeProvider::prepare(std::chrono::milliseconds timeout) const {
    std::optional<std::string> key = keys_->require(APIKeyProvider::claude, "Claude");
    if (auto problem = endpoint_.problem()) throw MurmlyError::networkError(*problem);
    if (!providertext::isHeaderSafe(*key)) {
        throw MurmlyError::llmEnhancementFailed(
            "The stored Claude API key contains a line break or another control character. Enter the key again.");
    }
    Prepared prepared;
    prepared.request.method = "POST";
    prepared.request.url = endpoint_.url(messagesPath);
    prepared.request.headers = {
        {"Content-Type", "application/json"},
        {"x-api-key", *key},
        {"anthropic-version", "2023-06-01"},
    };
    prepared.request.timeout = timeout;
    prepared.request.followRedirects = false;
    prepared.readKey = providertext::keyAsRead(*key);
    prepared.key = std::move(*key);
    return prepared;
}

foundation::HttpRequest ClaudeProvider::makeRequest(std::chrono::milliseconds timeout) const {
    return prepare(timeout).request;
}

std::string ClaudeProvider::enhance(const std::string& text, const std::string& systemPrompt) {
    Prepared prepared = prepare(endpoint_.enhanceTimeout);
    const nlohmann::json body = {
        {"model", Settings::read(settings_, Settings::claudeModel)},
        {"max_tokens", ServiceEndpoint::maximumAnswerTokens},
        {"system", systemPrompt},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", text}}})},
    };
    prepared.request.body = body.dump();

    const foundation::HttpResponse response = endpoint_.send(http_, prepared.request, "Claude");
    if (response.statusCode <= 0) throw MurmlyError::networkError("Invalid response");
    if (response.statusCode != 200) {
        logger.warning("The Claude API answered with status " + std::to_string(response.statusCode));
        if (APIKeyCheck::refusesKey(response.statusCode, response.body)) {
            keys_->markRefused(APIKeyProvider::claude, prepared.key);
        }
        throw providertext::statusError("Claude", response.statusCode, response.body, prepared.readKey);
    }
    const nlohmann::json reply = foundation::JsonReading::parse(response.body, "the Claude API's answer");
    const std::optional<std::string> answer = answerText(reply);
    if (!answer) throw MurmlyError::llmEnhancementFailed("Unexpected Claude API response format");
    return ServiceEndpoint::checkedAnswer(*answer, "Claude", prepared.readKey);
}

bool ClaudeProvider::validateKey() {
    const std::optional<foundation::HttpResponse> reply = keyCheckReply();
    return reply && reply->statusCode == 200;
}

std::optional<foundation::HttpResponse> ClaudeProvider::keyCheckReply() {
    Prepared prepared;
    try {
        prepared = prepare(endpoint_.validateTimeout);
    } catch (const MurmlyError& error) {
        // A key that cannot travel in a header is no valid key; other failures are reported.
        if (error.kind() != MurmlyError::Kind::llmEnhancementFailed) throw;
        return std::nullopt;
    }
    const nlohmann::json body = {
        {"model", keyCheckModel},
        {"max_tokens", 1},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})},
    };
    prepared.request.body = body.dump();
    prepared.request.maximumBodySize = endpoint_.maximumReplySize;
    foundation::HttpResponse reply = http_.send(prepared.request);
    reply.body = providertext::redacted(std::move(reply.body), prepared.readKey);
    return reply;
}

}  // namespace murmly
