#include "Murmly/Enhancement/KeyVerification.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <string>
#include <vector>

namespace murmly {
namespace {

std::string resultKey(APIKeyProvider provider) { return std::string(rawValue(provider)) + "_last_check"; }

// The stored key's fingerprint (APIKeyStore::fingerprint), written whenever the key is saved or
// read from the keychain. Answers recorded under the masked preview, as an earlier version did,
// name no fingerprint and so count as no check: the worst that comes of it is one more check.
std::optional<std::string> fingerprint(const foundation::UserDefaults& defaults, APIKeyProvider provider) {
    if (!defaults.bool_(Settings::apiKeyExists(rawValue(provider)))) return std::nullopt;
    return defaults.string(Settings::apiKeyFingerprint(rawValue(provider)));
}

}  // namespace

void KeyVerification::record(foundation::UserDefaults& defaults, APIKeyProvider provider, KeyCheckResult result) {
    if (result == KeyCheckResult::unavailable || result == KeyCheckResult::unreachable) return;
    const auto key = fingerprint(defaults, provider);
    if (!key) return;
    defaults.set(resultKey(provider), std::string(result == KeyCheckResult::valid ? "valid " : "invalid ") + *key);
}

void KeyVerification::recordRefusal(foundation::UserDefaults& defaults, APIKeyProvider provider,
                                    const std::string& refusedFingerprint) {
    if (fingerprint(defaults, provider) != refusedFingerprint) return;
    defaults.set(resultKey(provider), "invalid " + refusedFingerprint);
}

std::optional<KeyCheckResult> KeyVerification::lastResult(const foundation::UserDefaults& defaults,
                                                          APIKeyProvider provider) {
    const auto key = fingerprint(defaults, provider);
    const auto stored = defaults.string(resultKey(provider));
    if (!key || !stored) return std::nullopt;
    if (*stored == "valid " + *key) return KeyCheckResult::valid;
    if (*stored == "invalid " + *key) return KeyCheckResult::invalid;
    return std::nullopt;  // a check of another key
}

bool KeyVerification::isUsable(const foundation::UserDefaults& defaults, APIKeyProvider provider) {
    return defaults.bool_(Settings::apiKeyExists(rawValue(provider))) &&
           lastResult(defaults, provider) != KeyCheckResult::invalid;
}

bool KeyVerification::isRefused(const foundation::UserDefaults& defaults, LLMProviderType provider) {
    const std::optional<APIKeyProvider> account = apiKeyProvider(provider);
    return account && lastResult(defaults, *account) == KeyCheckResult::invalid;
}

std::vector<std::string> KeyVerification::settingKeys(APIKeyProvider provider) {
    return {Settings::apiKeyExists(rawValue(provider)), Settings::apiKeyPreview(rawValue(provider)),
            Settings::apiKeyFingerprint(rawValue(provider)), resultKey(provider)};
}

}  // namespace murmly
