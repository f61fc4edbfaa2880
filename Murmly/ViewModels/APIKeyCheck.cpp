#include "Murmly/ViewModels/APIKeyCheck.hpp"

#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Enhancement/ServiceEndpoint.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/HttpClient.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <nlohmann/json.hpp>

#include <thread>

namespace murmly {
namespace {

std::optional<foundation::HttpRequest> claudeRequest() {
    // A fresh provider instance builds the request from the key stored now.
    ClaudeProvider provider;
    foundation::HttpRequest request;
    try {
        request = provider.makeRequest(ServiceEndpoint::claude().validateTimeout);
    } catch (const MurmlyError& error) {
        if (error.kind() == MurmlyError::Kind::networkError) throw;
        return std::nullopt;  // no key, or one that cannot travel in a header
    }
    request.body = nlohmann::json{{"model", ClaudeProvider::keyCheckModel},
                                  {"max_tokens", 1},
                                  {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}})}}
                       .dump();
    return request;
}

std::optional<foundation::HttpRequest> openAIRequest() {
    const auto key = APIKeyStore::load(APIKeyProvider::openai);
    if (!key || !providertext::isHeaderSafe(*key)) return std::nullopt;
    const ServiceEndpoint endpoint = ServiceEndpoint::openAI();
    if (auto problem = endpoint.problem()) throw MurmlyError::networkError(*problem);
    foundation::HttpRequest request;
    request.method = "GET";
    request.url = endpoint.url(OpenAIProvider::modelsPath);
    request.headers = {{"Authorization", "Bearer " + *key}};
    request.timeout = endpoint.validateTimeout;
    return request;
}

}  // namespace

KeyCheckResult APIKeyCheck::classify(long statusCode) {
    if (statusCode == 200) return KeyCheckResult::valid;
    if (statusCode == 401 || statusCode == 403) return KeyCheckResult::invalid;
    return KeyCheckResult::unavailable;
}

KeyCheckResult APIKeyCheck::check(APIKeyProvider provider) {
    try {
        const auto request = provider == APIKeyProvider::claude ? claudeRequest() : openAIRequest();
        if (!request) return KeyCheckResult::invalid;
        return classify(foundation::HttpClient().send(*request).statusCode);
    } catch (const std::exception&) {
        return KeyCheckResult::unavailable;
    }
}

KeyChecker APIKeyCheck::standard() {
    return [](APIKeyProvider provider, std::function<void(KeyCheckResult)> completion) {
        std::thread([provider, completion = std::move(completion)]() mutable {
            const KeyCheckResult result = check(provider);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [result, completion = std::move(completion)] { completion(result); },
                Qt::QueuedConnection);
        }).detach();
    };
}

}  // namespace murmly
