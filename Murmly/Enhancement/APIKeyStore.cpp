#include "Murmly/Enhancement/APIKeyStore.hpp"

#include "Murmly/Core/Settings.hpp"

#include <QByteArray>
#include <QCryptographicHash>

#include <exception>
#include <vector>

#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

namespace murmly {
namespace {

const sonaric::AppLogger logger{"com.murmly.app", "APIKeyStore"};

}  // namespace

APIKeyStore::APIKeyStore(std::shared_ptr<keychain::Keychain> keychain, foundation::UserDefaults& defaults,
                         std::string keychainService)
    : keychain_(std::move(keychain)), defaults_(defaults), service_(std::move(keychainService)) {}

keychain::Status APIKeyStore::readItem(const std::string& account, std::optional<std::string>& key) const {
    std::vector<std::uint8_t> data;
    const keychain::Status status = keychain_->copy(service_, account, data);
    key.reset();
    if (status != keychain::status::success) return status;
    std::string text(data.begin(), data.end());
    if (providertext::isValidUtf8(text)) key = std::move(text);
    return status;
}

std::optional<std::string> APIKeyStore::load(APIKeyProvider provider) {
    const std::string account(rawValue(provider));
    std::optional<std::string> key;
    {
        std::lock_guard lock(mutex_);
        if (auto cached = keyCache_.find(account); cached != keyCache_.end()) return cached->second;
        key = readFromKeychain(account);
        if (!key) return key;
        keyCache_[account] = *key;
    }
    keepMetadataOf(provider, *key);
    return key;
}

std::string APIKeyStore::require(APIKeyProvider provider, const std::string& serviceName) {
    const std::string account(rawValue(provider));
    std::optional<std::string> key;
    keychain::Status status;
    {
        std::lock_guard lock(mutex_);
        if (auto cached = keyCache_.find(account); cached != keyCache_.end()) return cached->second;
        status = readItem(account, key);
        if (key) keyCache_[account] = *key;
    }
    if (key) {
        keepMetadataOf(provider, *key);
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
    const std::string account(rawValue(provider));
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex_);
        ++keyChanges_;
        if (key && !key->empty()) {
            try {
                saveToKeychain(*key, account);
                keyCache_[account] = *key;
            } catch (...) {
                // The old item is gone already: nothing is stored now, and nothing may claim otherwise.
                keyCache_.erase(account);
                failure = std::current_exception();
            }
        } else {
            keychain_->remove(service_, account);
            keyCache_.erase(account);
        }
    }
    // The settings tell their watchers, which may read this store again: never under its lock.
    updateMetadata(provider, failure ? std::nullopt : key);
    if (failure) std::rethrow_exception(failure);
}

void APIKeyStore::delete_(APIKeyProvider provider) {
    const std::string account(rawValue(provider));
    {
        std::lock_guard lock(mutex_);
        ++keyChanges_;
        keychain_->remove(service_, account);
        keyCache_.erase(account);
    }
    updateMetadata(provider, std::nullopt);
}

bool APIKeyStore::hasKey(APIKeyProvider provider) const {
    return defaults_.bool_(Settings::apiKeyExists(rawValue(provider)));
}

std::optional<std::string> APIKeyStore::preview(APIKeyProvider provider) const {
    return defaults_.string(Settings::apiKeyPreview(rawValue(provider)));
}

void APIKeyStore::markRefused(APIKeyProvider provider, const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        const auto stored = keyCache_.find(std::string(rawValue(provider)));
        if (stored == keyCache_.end() || stored->second != key) return;
    }
    // Outside the lock, as every settings write here. A key saved meanwhile has its own
    // fingerprint by the time it could be refused in turn: the refusal is kept only for a stored
    // key whose fingerprint is the refused one's.
    KeyVerification::recordRefusal(defaults_, provider, fingerprint(key));
}

void APIKeyStore::updateMetadata(APIKeyProvider provider, const std::optional<std::string>& key) {
    const std::string account(rawValue(provider));
    if (key && !key->empty()) {
        defaults_.set(Settings::apiKeyExists(account), true);
        defaults_.set(Settings::apiKeyPreview(account), maskedPreview(*key));
        defaults_.set(Settings::apiKeyFingerprint(account), fingerprint(*key));
    } else {
        defaults_.remove(Settings::apiKeyExists(account));
        defaults_.remove(Settings::apiKeyPreview(account));
        defaults_.remove(Settings::apiKeyFingerprint(account));
    }
}

void APIKeyStore::keepMetadataOf(APIKeyProvider provider, const std::string& key) {
    const std::string account(rawValue(provider));
    // Settings that list no key are left as they are: listing what the keychain holds is the
    // migration's work.
    if (!defaults_.bool_(Settings::apiKeyExists(account))) return;
    if (defaults_.string(Settings::apiKeyFingerprint(account)) == fingerprint(key)) return;
    writeStoredMetadata(provider);
}

void APIKeyStore::migrateMetadataIfNeeded(std::stop_token stop) {
    if (Settings::read(defaults_, Settings::keychainMetadataMigrated)) return;
    bool keychainAnswered = true;
    for (APIKeyProvider provider : allAPIKeyProviders()) {
        const std::string account(rawValue(provider));
        std::optional<std::string> key;
        if (stop.stop_requested()) return;
        keychain::Status status;
        {
            std::lock_guard lock(mutex_);
            status = readItem(account, key);
            if (key && !key->empty() && !stop.stop_requested()) keyCache_.try_emplace(account, *key);
        }
        // Stopped while the keychain held the call: the application is ending (and may be past
        // its settings and logger), so nothing more is written and the next launch runs this again.
        if (stop.stop_requested()) return;
        if (status != keychain::status::success && status != keychain::status::itemNotFound) {
            keychainAnswered = false;
            continue;
        }
        if (key && !key->empty()) writeStoredMetadata(provider);
    }
    if (keychainAnswered) {
        Settings::write(defaults_, Settings::keychainMetadataMigrated, true);
    } else {
        logger.warning("The keychain could not be read; the key settings will be brought up to date at the next launch");
    }
}

void APIKeyStore::writeStoredMetadata(APIKeyProvider provider) {
    const std::string account(rawValue(provider));
    // Written without the lock: the settings tell their watchers, which may read this store. A
    // save or delete meanwhile may write its settings before these: then they are written again
    // from what is stored now, until no change came between the reading and the writing.
    std::optional<std::uint64_t> written;
    for (;;) {
        std::optional<std::string> stored;
        {
            std::lock_guard lock(mutex_);
            if (written == keyChanges_) return;
            written = keyChanges_;
            if (auto cached = keyCache_.find(account); cached != keyCache_.end()) stored = cached->second;
        }
        updateMetadata(provider, stored);
    }
}

void APIKeyStore::saveToKeychain(const std::string& key, const std::string& account) {
    keychain_->remove(service_, account);
    const keychain::Status status = keychain_->add({service_, account, std::vector<std::uint8_t>(key.begin(), key.end())});
    if (status != keychain::status::success) {
        logger.error("The keychain refused the key of " + account + ": " + keychain::describeStatus(status));
        throw MurmlyError::keychainError("Failed to save key: " + std::to_string(status));
    }
}

std::optional<std::string> APIKeyStore::readFromKeychain(const std::string& account) const {
    std::optional<std::string> key;
    const keychain::Status status = readItem(account, key);
    if (status != keychain::status::success && status != keychain::status::itemNotFound) {
        logger.warning("The key of " + account + " could not be read: " + keychain::describeStatus(status));
    }
    return key;
}

std::string APIKeyStore::fingerprint(const std::string& key) {
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256);
    return digest.toHex().toStdString();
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

}  // namespace murmly
