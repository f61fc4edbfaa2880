// The key store over the session's real Secret Service (gnome-keyring in the test desktop).
// Skipped only when no session bus is configured; with a bus, a misbehaving keyring fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"
#include "TestSettings.hpp"

namespace murmly {
namespace {

class APIKeyStoreIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
        test::clearEnhancementSettings();
        relaunch();
    }
    void TearDown() override {
        for (const char* account : {"claude_api_key", "openai_api_key"}) keychain->remove(service, account);
    }
    /// A new run of the application: the cache starts empty, so reads reach the keyring.
    void relaunch() {
        store = std::make_unique<APIKeyStore>(keychain, foundation::UserDefaults::standard(), service);
    }

    // A service of this test run only, so that the user's own keys are never touched.
    const std::string service = "com.murmly.tests.apikeys." + std::to_string(::getpid());
    std::shared_ptr<keychain::Keychain> keychain = keychain::Keychain::standard();
    std::unique_ptr<APIKeyStore> store;
};

TEST_F(APIKeyStoreIntegrationTests, storeReadReplaceDeleteAcrossLaunches) {
    const std::string first = "sk-ant-api03-first-key-0123456789";
    const std::string second = "sk-ant-api03-second-key-9876543210";
    store->save(first, APIKeyProvider::claude);
    relaunch();
    EXPECT_EQ(store->load(APIKeyProvider::claude), first);
    EXPECT_FALSE(store->load(APIKeyProvider::openai).has_value());

    store->save(second, APIKeyProvider::claude);
    relaunch();
    EXPECT_EQ(store->load(APIKeyProvider::claude), second);
    EXPECT_EQ(store->preview(APIKeyProvider::claude), "sk-...3210");

    store->delete_(APIKeyProvider::claude);
    relaunch();
    EXPECT_FALSE(store->load(APIKeyProvider::claude).has_value());
    EXPECT_FALSE(store->hasKey(APIKeyProvider::claude));
}

TEST_F(APIKeyStoreIntegrationTests, nonAsciiKeysRoundTrip) {
    for (const std::string& key : {std::string("Schlüssel-ÄÖÜß-€-日本語-🔑-0123456789"), std::string("  blanks around  ")}) {
        store->save(key, APIKeyProvider::openai);
        relaunch();
        EXPECT_EQ(store->load(APIKeyProvider::openai), key);
    }
}

TEST_F(APIKeyStoreIntegrationTests, migrationFindsKeysStoredBeforeAndRunsOnce) {
    const std::string key = "sk-proj-stored-by-an-earlier-version";
    ASSERT_EQ(keychain->add({service, "openai_api_key", std::vector<std::uint8_t>(key.begin(), key.end())}),
              keychain::status::success);
    store->migrateMetadataIfNeeded();
    EXPECT_TRUE(foundation::UserDefaults::standard().bool_("keychain_metadata_migrated"));
    EXPECT_TRUE(store->hasKey(APIKeyProvider::openai));
    EXPECT_EQ(store->preview(APIKeyProvider::openai), "sk-...sion");
    EXPECT_FALSE(store->hasKey(APIKeyProvider::claude));

    // Once done, a later launch leaves the settings alone even when the keyring changed meanwhile.
    keychain->remove(service, "openai_api_key");
    relaunch();
    store->migrateMetadataIfNeeded();
    EXPECT_TRUE(store->hasKey(APIKeyProvider::openai));
}

}  // namespace
}  // namespace murmly
