#include "Murmly/Enhancement/APIKeyStore.hpp"

#include "Murmly/Core/Settings.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

namespace murmly {
namespace {

const sonaric::AppLogger logger{"com.murmly.app", "APIKeyStore"};


struct State {
    std::recursive_mutex mutex;
    std::map<std::string, std::string> keyCache;
    std::shared_ptr<keychain::Keychain> keychain = keychain::Keychain::standard();
    std::string service = APIKeyStore::service;
};

State& state() {
    static State instance;
    return instance;
}


/// Reads the item of `account`: the status, and the key when the status is success.
keychain::Status readItem(const std::string& account, std::optional<std::string>& key) {
    State& s = state();
    std::vector<std::uint8_t> data;
    const keychain::Status status = s.keychain->copy(s.service, account, data);
    key.reset();
    if (status != keychain::status::success) return status;
    std::string text(data.begin(), data.end());
    if (providertext::isValidUtf8(text)) key = std::move(text);
    return status;
}

}  // namespace

std::optional<std::string> APIKeyStore::load(APIKeyProvider provider) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string account(rawValue(provider));
    if (auto cached = s.keyCache.find(account); cached != s.keyCache.end()) return cached->second;
    std::optional<std::string> key = readFromKeychain(account);
    if (key) s.keyCache[account] = *key;
    return key;
}

std::string APIKeyStore::require(APIKeyProvider provider, const std::string& serviceName) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string account(rawValue(provider));
    if (auto cached = s.keyCache.find(account); cached != s.keyCache.end()) return cached->second;
    std::optional<std::string> key;
    const keychain::Status status = readItem(account, key);
    if (key) {
        s.keyCache[account] = *key;
        return *key;
    }
    if (status != keychain::status::success && status != keychain::status::itemNotFound) {
        logger.warning("The key of " + account + " could not be read: " + keychain::describeStatus(status));
        throw MurmlyError::keychainError("the " + serviceName + " API key could not be read (" +
                                         keychain::describeStatus(status) +
                                         "). Unlock the keyring, then dictate again.");
    }
    throw MurmlyError::apiKeyMissing(serviceName);
}

void APIKeyStore::save(const std::optional<std::string>& key, APIKeyProvider provider) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string account(rawValue(provider));
    if (key && !key->empty()) {
        try {
            saveToKeychain(*key, account);
        } catch (...) {
            // The old item is gone already: nothing is stored now, and nothing may claim otherwise.
            s.keyCache.erase(account);
            updateMetadata(provider, std::nullopt);
            throw;
        }
        s.keyCache[account] = *key;
    } else {
        deleteFromKeychain(account);
        s.keyCache.erase(account);
    }
    updateMetadata(provider, key);
}

void APIKeyStore::delete_(APIKeyProvider provider) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    const std::string account(rawValue(provider));
    deleteFromKeychain(account);
    s.keyCache.erase(account);
    updateMetadata(provider, std::nullopt);
}

bool APIKeyStore::hasKey(APIKeyProvider provider) {
    return foundation::UserDefaults::standard().bool_(Settings::apiKeyExists(rawValue(provider)));
}

std::optional<std::string> APIKeyStore::preview(APIKeyProvider provider) {
    return foundation::UserDefaults::standard().string(Settings::apiKeyPreview(rawValue(provider)));
}

void APIKeyStore::updateMetadata(APIKeyProvider provider, const std::optional<std::string>& key) {
    auto& defaults = foundation::UserDefaults::standard();
    const std::string account(rawValue(provider));
    if (key && !key->empty()) {
        defaults.set(Settings::apiKeyExists(account), true);
        defaults.set(Settings::apiKeyPreview(account), maskedPreview(*key));
    } else {
        defaults.remove(Settings::apiKeyExists(account));
        defaults.remove(Settings::apiKeyPreview(account));
    }
}

void APIKeyStore::migrateMetadataIfNeeded() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto& defaults = foundation::UserDefaults::standard();
    if (Settings::read(defaults, Settings::keychainMetadataMigrated)) return;
    bool keychainAnswered = true;
    for (APIKeyProvider provider : allAPIKeyProviders()) {
        const std::string account(rawValue(provider));
        std::optional<std::string> key;
        const keychain::Status status = readItem(account, key);
        if (status != keychain::status::success && status != keychain::status::itemNotFound) {
            keychainAnswered = false;
            continue;
        }
        if (key && !key->empty()) {
            updateMetadata(provider, key);
            s.keyCache[account] = *key;
        }
    }
    if (keychainAnswered) {
        Settings::write(defaults, Settings::keychainMetadataMigrated, true);
    } else {
        logger.warning("The keychain could not be read; the key settings will be brought up to date at the next launch");
    }
}

void APIKeyStore::saveToKeychain(const std::string& key, const std::string& account) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.keychain->remove(s.service, account);
    const keychain::Status status = s.keychain->add({s.service, account, std::vector<std::uint8_t>(key.begin(), key.end())});
    if (status != keychain::status::success) {
        logger.error("The keychain refused the key of " + account + ": " + keychain::describeStatus(status));
        throw MurmlyError::keychainError("Failed to save key: " + std::to_string(status));
    }
}

void APIKeyStore::deleteFromKeychain(const std::string& account) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.keychain->remove(s.service, account);
}

std::optional<std::string> APIKeyStore::readFromKeychain(const std::string& account) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::optional<std::string> key;
    const keychain::Status status = readItem(account, key);
    if (status != keychain::status::success && status != keychain::status::itemNotFound) {
        logger.warning("The key of " + account + " could not be read: " + keychain::describeStatus(status));
    }
    return key;
}

std::string APIKeyStore::maskedPreview(const std::string& key) {
    const std::vector<std::string> characters = foundation::UnicodeText::characters(key);
    if (characters.size() < minimumPreviewLength) return hiddenPreview;
    std::string preview;
    for (std::size_t i = 0; i < 3; ++i) preview += characters[i];
    preview += "...";
    for (std::size_t i = characters.size() - 4; i < characters.size(); ++i) preview += characters[i];
    return preview;
}

void APIKeyStore::configureForTesting(std::shared_ptr<keychain::Keychain> keychain, std::string service) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.keychain = std::move(keychain);
    s.service = std::move(service);
    s.keyCache.clear();
}

void APIKeyStore::resetForTesting() { configureForTesting(keychain::Keychain::standard(), service); }

}  // namespace murmly
