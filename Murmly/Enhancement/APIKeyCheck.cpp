#include "Murmly/Enhancement/APIKeyCheck.hpp"

#include "Murmly/Enhancement/ClaudeProvider.hpp"
#include "Murmly/Enhancement/OpenAIProvider.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cctype>
#include <thread>

namespace murmly {

KeyCheckResult APIKeyCheck::classify(long statusCode, std::string_view body) {
    if (statusCode == 200) return KeyCheckResult::valid;
    if (refusesKey(statusCode, body)) return KeyCheckResult::invalid;
    return KeyCheckResult::unavailable;
}

bool APIKeyCheck::refusesKey(long statusCode, std::string_view body) {
    if (statusCode != 401 && statusCode != 403) return false;
    nlohmann::json error;
    try {
        const nlohmann::json reply = foundation::JsonReading::parse(body, "the service's refusal");
        const auto found = reply.is_object() ? reply.find("error") : reply.end();
        if (found != reply.end() && found->is_object()) error = *found;
    } catch (const foundation::JsonReadingError&) {
        // A proxy's page, say, or no body at all: a 401 still says no more than that the key was refused.
    }
    const auto field = [&](const char* name) {
        const auto value = error.is_object() ? error.find(name) : error.end();
        return value != error.end() && value->is_string() ? value->get<std::string>() : std::string();
    };
    if (field("type") == "authentication_error" || field("code") == "invalid_api_key") return true;
    if (statusCode == 403) return false;
    // A restricted key without the scope of the request is answered 401 too ("You have
    // insufficient permissions for this operation. Missing scopes: api.model.read"), and it serves
    // the requests of its scopes well.
    std::string message = field("message");
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool aboutPermissions = field("type") == "permission_error" ||
                                  message.find("permission") != std::string::npos ||
                                  message.find("scope") != std::string::npos;
    return !aboutPermissions;
}

KeyCheckAnswer APIKeyCheck::check(const std::shared_ptr<APIKeyStore>& keys, const foundation::UserDefaults& settings,
                                  APIKeyProvider provider) {
    try {
        // The providers' own check, made afresh so that it reads the key stored now: one request,
        // with the providers' rules for headers and redirects.
        const bool claude = provider == APIKeyProvider::claude;
        const std::optional<foundation::HttpResponse> reply =
            claude ? ClaudeProvider(keys, settings).keyCheckReply() : OpenAIProvider(keys, settings).keyCheckReply();
        if (!reply) return KeyCheckResult::invalid;
        const KeyCheckResult result = classify(reply->statusCode, reply->body);
        if (result != KeyCheckResult::unavailable) return result;
        // The body comes with the key already redacted.
        return {result, providertext::statusError(claude ? "Claude" : "OpenAI", reply->statusCode, reply->body, {})
                            .detail()};
    } catch (const foundation::HttpError& error) {
        const bool noConnection = error.kind() == foundation::HttpError::Kind::cannotConnect ||
                                  error.kind() == foundation::HttpError::Kind::timedOut;
        return noConnection ? KeyCheckResult::unreachable : KeyCheckResult::unavailable;
    } catch (const MurmlyError& error) {
        return error.kind() == MurmlyError::Kind::apiKeyMissing ? KeyCheckResult::invalid : KeyCheckResult::unavailable;
    } catch (const std::exception&) {
        return KeyCheckResult::unavailable;
    }
}

KeyChecker APIKeyCheck::standard(std::shared_ptr<APIKeyStore> keys, const foundation::UserDefaults& settings) {
    return [keys = std::move(keys), &settings](APIKeyProvider provider, std::function<void(KeyCheckAnswer)> completion) {
        std::thread([keys, &settings, provider, completion = std::move(completion)]() mutable {
            KeyCheckAnswer result = check(keys, settings, provider);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [result, completion = std::move(completion)] { completion(result); },
                Qt::QueuedConnection);
        }).detach();
    };
}

}  // namespace murmly
