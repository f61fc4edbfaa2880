#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "FakeKeychain.hpp"
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "TestSettings.hpp"

namespace murmly {
namespace {

constexpr const char* service = APIKeyStore::service;
const std::string longKey = "sk-ant-api03-abcdefghijklmnop-XYZ9";  // 34 characters

class APIKeyStoreTests : public ::testing::Test {
protected:
    void SetUp() override {
        test::clearEnhancementSettings();
        relaunch();
    }

    /// A new run of the application: the cache starts empty.
    void relaunch() { store = std::make_unique<APIKeyStore>(keychain, defaults, service); }

    std::shared_ptr<test::FakeKeychain> keychain = std::make_shared<test::FakeKeychain>();
    foundation::UserDefaults& defaults = foundation::UserDefaults::standard();
    std::unique_ptr<APIKeyStore> store;
};

TEST_F(APIKeyStoreTests, previewShowsThreeAndFourCharactersOnlyOfLongKeys) {
    struct Case {
        std::string key;
        std::string preview;
    };
    const Case cases[] = {
        {longKey, "sk-...XYZ9"},
        {"abcdefghijklmnopqrst", "abc...qrst"},                 // 20 characters: the shortest shown
        {"abcdefghijklmnopqrs", APIKeyStore::hiddenPreview},    // 19
        {"0123456789", APIKeyStore::hiddenPreview},
        {"ab", APIKeyStore::hiddenPreview},
        {"e\u0301\u00e9\U0001F469\u200D\U0001F4BB-0123456789abcdefg\U0001F1E9\U0001F1EA", "e\u0301\u00e9\U0001F469\u200D\U0001F4BB...efg\U0001F1E9\U0001F1EA"},
    };
    for (const Case& c : cases) EXPECT_EQ(APIKeyStore::maskedPreview(c.key), c.preview) << c.key;
}

TEST_F(APIKeyStoreTests, saveStoresEverywhereAndEmptySaveDeletesEverywhere) {
    store->save(longKey, APIKeyProvider::claude);
    EXPECT_EQ(keychain->secret(service, "claude_api_key"), longKey);
    EXPECT_EQ(store->load(APIKeyProvider::claude), longKey);
    EXPECT_TRUE(store->hasKey(APIKeyProvider::claude));
    EXPECT_EQ(store->preview(APIKeyProvider::claude), "sk-...XYZ9");
    EXPECT_FALSE(store->hasKey(APIKeyProvider::openai));

    for (const std::optional<std::string>& nothing : {std::optional<std::string>(""), std::optional<std::string>()}) {
        store->save(longKey, APIKeyProvider::claude);
        store->save(nothing, APIKeyProvider::claude);
        EXPECT_FALSE(keychain->secret(service, "claude_api_key").has_value());
        EXPECT_FALSE(store->load(APIKeyProvider::claude).has_value());
        EXPECT_FALSE(defaults.object("claude_api_key_exists").has_value());
        EXPECT_FALSE(defaults.object("claude_api_key_preview").has_value());
    }

    store->save(longKey, APIKeyProvider::openai);
    store->delete_(APIKeyProvider::openai);
    store->delete_(APIKeyProvider::openai);  // deleting a missing key is no failure
    EXPECT_FALSE(store->hasKey(APIKeyProvider::openai));
    EXPECT_FALSE(store->load(APIKeyProvider::openai).has_value());
}

TEST_F(APIKeyStoreTests, keysAreStoredExactlyAsGiven) {
    for (const std::string& key : {std::string("   "), std::string("  sk-with-blanks-around-it-0000  "),
                                  std::string("Schlüssel-€-日本語-🔑-0123456789")}) {
        store->save(key, APIKeyProvider::openai);
        relaunch();
        EXPECT_EQ(store->load(APIKeyProvider::openai), key);
        EXPECT_TRUE(store->hasKey(APIKeyProvider::openai));
    }
}

TEST_F(APIKeyStoreTests, loadReadsTheKeychainOncePerRun) {
    keychain->preset(service, "claude_api_key", longKey);
    EXPECT_EQ(store->load(APIKeyProvider::claude), longKey);
    EXPECT_EQ(store->load(APIKeyProvider::claude), longKey);
    EXPECT_EQ(keychain->copies, 1);

    // A missing key is looked for again next time: another program may have stored it meanwhile.
    EXPECT_FALSE(store->load(APIKeyProvider::openai).has_value());
    keychain->preset(service, "openai_api_key", "later");
    EXPECT_EQ(store->load(APIKeyProvider::openai), "later");
}

// A request needs the key: a keychain that cannot be read (locked, or not answering within its
// time limit) is named as the reason, not reported as a missing key.
TEST_F(APIKeyStoreTests, aKeyThatCannotBeReadSaysWhy) {
    keychain->preset(service, "openai_api_key", longKey);
    keychain->readStatus = keychain::status::interactionNotAllowed;
    try {
        store->require(APIKeyProvider::openai, "OpenAI");
        ADD_FAILURE() << "a key was handed out from a locked keychain";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::keychainError);
        EXPECT_NE(error.description().find("locked"), std::string::npos) << error.description();
    }
    keychain->readStatus = keychain::status::success;
    EXPECT_EQ(store->require(APIKeyProvider::openai, "OpenAI"), longKey);
    try {
        store->require(APIKeyProvider::claude, "Claude");
        ADD_FAILURE() << "a missing key was handed out";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::apiKeyMissing);
    }
}

TEST_F(APIKeyStoreTests, refusedSaveIsReportedAndClaimsNothing) {
    store->save(longKey, APIKeyProvider::claude);
    keychain->addStatus = keychain::status::notAvailable;
    try {
        store->save("sk-new-key-that-is-refused", APIKeyProvider::claude);
        FAIL() << "a refused key must be reported";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::keychainError);
        EXPECT_EQ(error.description(), "Keychain error: Failed to save key: -25291");
    }
    EXPECT_FALSE(store->hasKey(APIKeyProvider::claude));
    EXPECT_FALSE(store->preview(APIKeyProvider::claude).has_value());
    EXPECT_FALSE(store->load(APIKeyProvider::claude).has_value());
}

TEST_F(APIKeyStoreTests, unreadableItemGivesNoKey) {
    keychain->preset(service, "claude_api_key", "\xff\xfe not UTF-8");
    EXPECT_FALSE(store->load(APIKeyProvider::claude).has_value());
    keychain->preset(service, "openai_api_key", longKey);
    keychain->readStatus = keychain::status::interactionNotAllowed;
    EXPECT_FALSE(store->load(APIKeyProvider::openai).has_value());
}

TEST_F(APIKeyStoreTests, migrationRunsOnceAndFillsTheCache) {
    keychain->preset(service, "openai_api_key", longKey);
    keychain->preset(service, "claude_api_key", "");
    store->migrateMetadataIfNeeded();

    EXPECT_TRUE(defaults.bool_("keychain_metadata_migrated"));
    EXPECT_TRUE(store->hasKey(APIKeyProvider::openai));
    EXPECT_EQ(store->preview(APIKeyProvider::openai), "sk-...XYZ9");
    EXPECT_FALSE(store->hasKey(APIKeyProvider::claude));  // an empty key is no key
    const int copiesAfterMigration = keychain->copies;
    EXPECT_EQ(store->load(APIKeyProvider::openai), longKey);
    EXPECT_EQ(keychain->copies, copiesAfterMigration);  // served from the cache

    relaunch();
    store->migrateMetadataIfNeeded();
    EXPECT_EQ(keychain->copies, copiesAfterMigration);  // the second launch does not read the keychain
}

TEST_F(APIKeyStoreTests, migrationLeavesProvidersWithoutKeyAloneAndRetriesWhenTheKeychainWasAway) {
    defaults.set("claude_api_key_preview", "kept");
    keychain->preset(service, "openai_api_key", longKey);
    keychain->readStatus = keychain::status::notAvailable;
    store->migrateMetadataIfNeeded();
    EXPECT_FALSE(defaults.bool_("keychain_metadata_migrated"));
    EXPECT_FALSE(store->hasKey(APIKeyProvider::openai));

    keychain->readStatus = keychain::status::success;
    relaunch();
    store->migrateMetadataIfNeeded();
    EXPECT_TRUE(defaults.bool_("keychain_metadata_migrated"));
    EXPECT_TRUE(store->hasKey(APIKeyProvider::openai));
    EXPECT_EQ(defaults.string("claude_api_key_preview"), "kept");
}

// The migration writes a key's two settings without the store's lock; a key deleted or replaced
// from another thread meanwhile (here: between the migration's two writes) keeps its own settings.
TEST_F(APIKeyStoreTests, aKeyDeletedOrReplacedWhileTheMigrationWritesKeepsItsSettings) {
    const std::string newer = "sk-proj-newer-key-0123456789-ABCD";
    const struct {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> key, preview;
    } cases[] = {
        {"deleted", [&] { store->delete_(APIKeyProvider::openai); }, std::nullopt, std::nullopt},
        {"replaced", [&] { store->save(newer, APIKeyProvider::openai); }, newer, "sk-...ABCD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::clearEnhancementSettings();
        relaunch();
        keychain->preset(service, "openai_api_key", longKey);
        bool changed = false;
        const auto token = defaults.observe("openai_api_key_exists", [&](const std::string&) {
            if (!std::exchange(changed, true)) c.change();
        });
        store->migrateMetadataIfNeeded();
        defaults.removeObserver(token);
        EXPECT_TRUE(changed);
        EXPECT_EQ(store->hasKey(APIKeyProvider::openai), c.key.has_value());
        EXPECT_EQ(store->preview(APIKeyProvider::openai), c.preview);
        EXPECT_EQ(store->load(APIKeyProvider::openai), c.key);
    }
}

TEST_F(APIKeyStoreTests, settingsFileHoldsNoKeyAndOnlyTheUserCanReadIt) {
    const std::string shortKey = "sk-short9";
    store->save(longKey, APIKeyProvider::claude);
    store->save(shortKey, APIKeyProvider::openai);

    std::ifstream file(defaults.path());
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str().find(longKey), std::string::npos);
    EXPECT_EQ(content.str().find("abcdefghijklmnop"), std::string::npos);
    EXPECT_EQ(content.str().find("short9"), std::string::npos);
    EXPECT_NE(content.str().find("claude_api_key_exists"), std::string::npos);

    struct stat info {};
    ASSERT_EQ(::stat(defaults.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

}  // namespace
}  // namespace murmly
