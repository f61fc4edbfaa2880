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

#include <thread>

namespace murmly {

KeyCheckResult APIKeyCheck::classify(long statusCode, std::string_view body) {
    if (statusCode == 200) return KeyCheckResult::valid;
    if (refusesKey(statusCode, body)) return KeyCheckResult::invalid;
    return KeyCheckResult::unavailable;
}

bool APIKeyCheck::refusesKey(long statusCode, std::string_view body) {
    if (statusCode == 401) return true;
    if (statusCode != 403) return false;
    try {
        const nlohmann::json reply = foundation::JsonReading::parse(body, "the service's refusal");
        const auto error = reply.is_object() ? reply.find("error") : reply.end();
        if (error == reply.end() || !error->is_object()) return false;
        const auto says = [&](const char* field, std::string_view word) {
            const auto value = error->find(field);
            return value != error->end() && value->is_string() && value->get<std::string>() == word;
        };
        return says("type", "authentication_error") || says("code", "invalid_api_key");
    } catch (const foundation::JsonReadingError&) {
        return false;  // a proxy's page, say: nothing about the key
    }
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
