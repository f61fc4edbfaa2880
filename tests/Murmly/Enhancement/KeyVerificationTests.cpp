// What is known about a stored API key: kept for that very key, by a fingerprint that reveals it not.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "FakeKeychain.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "TestSettings.hpp"

namespace murmly {
namespace {

class KeyVerificationTests : public ::testing::Test {
protected:
    void SetUp() override {
        test::clearEnhancementSettings();
        relaunch();
    }

    /// A new run of the application: the cache starts empty, the settings stay.
    void relaunch() { store = std::make_unique<APIKeyStore>(keychain, defaults, APIKeyStore::service); }

    std::string settingsFile() const {
        std::ifstream file(defaults.path());
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    foundation::UserDefaults& defaults = foundation::UserDefaults::standard();
    std::unique_ptr<APIKeyStore> store;
};

// Two keys that share their masked preview (the same first three and last four characters, or
// any two keys too short to show) are different keys: a refusal of one says nothing of the other.
TEST_F(KeyVerificationTests, ARefusalIsKeptForThatKeyOnlyWhateverItsPreview) {
    const struct {
        const char* name;
        std::string refused, next;
    } cases[] = {
        {"same ends", "sk-aaaaaaaaaaaaaaaaaaaa-WXYZ", "sk-bbbbbbbbbbbbbbbbbbbb-WXYZ"},
        {"too short to show", "short-key-1", "short-key-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::clearEnhancementSettings();
        ASSERT_EQ(APIKeyStore::maskedPreview(c.refused), APIKeyStore::maskedPreview(c.next));
        store->save(c.refused, APIKeyProvider::openai);
        store->markRefused(APIKeyProvider::openai, c.refused);
        EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::openai), KeyCheckResult::invalid);
        EXPECT_FALSE(KeyVerification::isUsable(defaults, APIKeyProvider::openai));

        store->save(c.next, APIKeyProvider::openai);
        EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::openai), std::nullopt);
        EXPECT_TRUE(KeyVerification::isUsable(defaults, APIKeyProvider::openai));
        EXPECT_FALSE(KeyVerification::isRefused(defaults, LLMProviderType::openai));
        // A refusal of the old key that arrives late changes nothing for the new one.
        store->markRefused(APIKeyProvider::openai, c.refused);
        EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::openai), std::nullopt);

        KeyVerification::record(defaults, APIKeyProvider::openai, KeyCheckResult::valid);
        EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::openai), KeyCheckResult::valid);
        // The settings name the keys by their fingerprints, never by the keys themselves.
        const std::string settings = settingsFile();
        EXPECT_EQ(settings.find(c.refused), std::string::npos);
        EXPECT_EQ(settings.find(c.next), std::string::npos);
        EXPECT_NE(settings.find(APIKeyStore::fingerprint(c.next)), std::string::npos);
    }
}

// Settings written before keys had fingerprints: the key's last check was kept under its masked
// preview. Such an answer counts as none (one more check at worst), and the key gets its
// fingerprint as soon as it is read from the keychain, so that answers about it are kept again.
TEST_F(KeyVerificationTests, AnAnswerKeptUnderTheKeysPreviewCountsAsNoneAndTheKeyGetsItsFingerprintWhenRead) {
    const std::string key = "sk-proj-0123456789abcdefghij-WXYZ";
    keychain->preset(APIKeyStore::service, "claude_api_key", key);
    defaults.set("claude_api_key_exists", true);
    defaults.set("claude_api_key_preview", APIKeyStore::maskedPreview(key));
    defaults.set("claude_api_key_last_check", "invalid " + APIKeyStore::maskedPreview(key));
    defaults.set("keychain_metadata_migrated", true);
    store->migrateMetadataIfNeeded();  // done in an earlier run: nothing read

    EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::claude), std::nullopt);
    EXPECT_TRUE(KeyVerification::isUsable(defaults, APIKeyProvider::claude));
    // Not yet read: an answer cannot be kept for a key the settings do not name.
    KeyVerification::record(defaults, APIKeyProvider::claude, KeyCheckResult::invalid);
    EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::claude), std::nullopt);

    // A request reads the key (a dictation, "Verify"), then the answer about it is kept.
    EXPECT_EQ(store->require(APIKeyProvider::claude, "Claude"), key);
    EXPECT_EQ(defaults.string("claude_api_key_fingerprint"), APIKeyStore::fingerprint(key));
    store->markRefused(APIKeyProvider::claude, key);
    EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::claude), KeyCheckResult::invalid);
    relaunch();
    EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::claude), KeyCheckResult::invalid);
    EXPECT_EQ(store->load(APIKeyProvider::claude), key);
    EXPECT_EQ(KeyVerification::lastResult(defaults, APIKeyProvider::claude), KeyCheckResult::invalid);
    EXPECT_EQ(settingsFile().find(key), std::string::npos);
}

}  // namespace
}  // namespace murmly
