#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Murmly/Enhancement/APIKeyProvider.hpp"
#include "Platform/Keychain/Keychain.hpp"

namespace foundation {
class UserDefaults;
}

namespace murmly {

/// The user's API keys. Three layers: the keychain (the Secret Service) holds the keys; an
/// in-memory cache means a key is read from the keychain at most once per store; three settings
/// per provider, "<account>_exists", "<account>_preview" and "<account>_fingerprint", let views
/// show whether a key is set, a masked preview of it, and what was last found out about that very
/// key (KeyVerification), without touching the keychain. The key itself is never written to the
/// settings, a log or an error message.
///
/// The application makes one store and hands it to everything that reads or writes a key (the
/// cloud providers, the key check, the key fields). Its operations are synchronous and safe from
/// any thread (one lock serialises them); keychain calls block, so views call them briefly and
/// providers from worker threads.
class APIKeyStore {
public:
    /// The keychain service of every key of the application.
    static constexpr const char* service = "com.murmly.app";
    /// Keys shorter than this many characters get a preview that shows none of them.
    static constexpr std::size_t minimumPreviewLength = 20;
    /// The preview of a key too short to show any part of it.
    static constexpr const char* hiddenPreview = "••••••••";

    /// Keys in `keychain` under `keychainService`, their two settings in `defaults`; the cache
    /// starts empty, as at a launch.
    APIKeyStore(std::shared_ptr<keychain::Keychain> keychain, foundation::UserDefaults& defaults,
                std::string keychainService = service);
    APIKeyStore(const APIKeyStore&) = delete;
    APIKeyStore& operator=(const APIKeyStore&) = delete;

    /// The cached key, else the one in the keychain (which is then cached, and its settings
    /// brought up to date when they lack its fingerprint, as for a key stored by an earlier
    /// version), else nothing.
    std::optional<std::string> load(APIKeyProvider provider);
    /// The key, as load() finds it, for a request to `serviceName`. Throws MurmlyError
    /// apiKeyMissing(serviceName) when none is stored, and keychainError saying why when the
    /// keychain could not be read (locked, not answering, absent): the user is told the real reason.
    std::string require(APIKeyProvider provider, const std::string& serviceName);
    /// Stores a non-empty key exactly as given (keychain, cache, settings); an absent or empty key
    /// removes it instead, like delete_(). Throws MurmlyError keychainError("Failed to save key: <status>")
    /// when the keychain refuses the key: the key is then neither cached nor marked as stored.
    void save(const std::optional<std::string>& key, APIKeyProvider provider);
    /// Removes the key from the keychain, the cache and the settings. A missing key is no failure.
    void delete_(APIKeyProvider provider);
    /// The "<account>_exists" setting; false when absent. Never touches the keychain.
    bool hasKey(APIKeyProvider provider) const;
    /// The "<account>_preview" setting. Never touches the keychain.
    std::optional<std::string> preview(APIKeyProvider provider) const;
    /// The service refused `key`, sent in a request for `provider`: when that very key is still the
    /// one stored, its last check says so (KeyVerification), as after a failed "Verify". A key
    /// saved or removed while the request ran keeps its own state. Never touches the keychain.
    void markRefused(APIKeyProvider provider, const std::string& key);
    /// Writes the three settings for a non-empty key, removes them otherwise.
    void updateMetadata(APIKeyProvider provider, const std::optional<std::string>& key);
    /// Once per user: writes the settings of every non-empty key already in the keychain, caches it
    /// and sets "keychain_metadata_migrated". A run in which the keychain could not be asked does
    /// not count, so the next launch tries again; nor does one stopped through `stop` (the
    /// application quitting while the keychain does not answer), which returns after the
    /// keychain call under way without writing anything more.
    void migrateMetadataIfNeeded(std::stop_token stop = {});

    /// The masked form shown for a key: its first three characters, "..." and its last four
    /// (characters as the user sees them); hiddenPreview for keys shorter than minimumPreviewLength.
    static std::string maskedPreview(const std::string& key);
    /// What names `key` in the settings: its SHA-256 in hexadecimal. Two keys with the same
    /// preview differ here, and the key cannot be read back from it.
    static std::string fingerprint(const std::string& key);

private:
    /// Reads the item of `account`: the status, and the key when the status is success.
    keychain::Status readItem(const std::string& account, std::optional<std::string>& key) const;
    /// Replaces the keychain item of `account`. Throws MurmlyError keychainError on refusal.
    void saveToKeychain(const std::string& key, const std::string& account);
    /// The key in the keychain item of `account`; nothing when absent, unreadable or not UTF-8.
    std::optional<std::string> readFromKeychain(const std::string& account) const;
    /// Writes the settings of the key the store holds for `provider` now (cached by the caller).
    void writeStoredMetadata(APIKeyProvider provider);
    /// Writes the settings of `key`, just read from the keychain and cached, when they say a key
    /// is stored but do not name this one. Called without the lock.
    void keepMetadataOf(APIKeyProvider provider, const std::string& key);

    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::string> keyCache_;
    std::uint64_t keyChanges_ = 0;  // saves and deletes so far, guarded by mutex_
    std::shared_ptr<keychain::Keychain> keychain_;
    foundation::UserDefaults& defaults_;
    std::string service_;
};

}  // namespace murmly
