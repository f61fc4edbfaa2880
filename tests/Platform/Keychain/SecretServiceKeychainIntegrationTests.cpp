// Runs against the session's real Secret Service (gnome-keyring-daemon under dbus-run-session in
// the test scripts). Skipped only when no session bus is configured; with a bus, a misbehaving
// keyring fails the tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class SecretServiceKeychainIntegrationTests : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
            GTEST_SKIP() << "no session bus (DBUS_SESSION_BUS_ADDRESS is unset)";
    }
    void TearDown() override {
        store.remove(service, "first");
        store.remove(service, "second");
    }

    // A service of this test run only, so that no real item of the user is ever touched.
    const std::string service = "com.murmly.tests.keychain." + std::to_string(::getpid());
    keychain::SecretServiceKeychain store;
};

TEST_F(SecretServiceKeychainIntegrationTests, storeReadReplaceDelete) {
    Bytes read;
    ASSERT_EQ(store.copy(service, "first", read), keychain::status::itemNotFound);

    ASSERT_EQ(store.add({service, "first", bytesOf("sk-first-value")}), keychain::status::success);
    ASSERT_EQ(store.copy(service, "first", read), keychain::status::success);
    EXPECT_EQ(read, bytesOf("sk-first-value"));

    ASSERT_EQ(store.add({service, "first", bytesOf("sk-replaced")}), keychain::status::success);
    ASSERT_EQ(store.copy(service, "first", read), keychain::status::success);
    EXPECT_EQ(read, bytesOf("sk-replaced"));

    EXPECT_EQ(store.remove(service, "first"), keychain::status::success);
    Bytes afterDelete{'x'};
    EXPECT_EQ(store.copy(service, "first", afterDelete), keychain::status::itemNotFound);
    EXPECT_EQ(afterDelete, bytesOf("x"));
    EXPECT_EQ(store.remove(service, "first"), keychain::status::itemNotFound);
}

TEST_F(SecretServiceKeychainIntegrationTests, itemsAreKeptApartByServiceAndAccount) {
    ASSERT_EQ(store.add({service, "first", bytesOf("one")}), keychain::status::success);
    ASSERT_EQ(store.add({service, "second", bytesOf("two")}), keychain::status::success);

    Bytes read;
    ASSERT_EQ(store.copy(service, "second", read), keychain::status::success);
    EXPECT_EQ(read, bytesOf("two"));
    EXPECT_EQ(store.copy(service + ".other", "first", read), keychain::status::itemNotFound);

    ASSERT_EQ(store.remove(service, "second"), keychain::status::success);
    ASSERT_EQ(store.copy(service, "first", read), keychain::status::success);
    EXPECT_EQ(read, bytesOf("one"));
}

TEST_F(SecretServiceKeychainIntegrationTests, secretsRoundTripByteForByte) {
    const Bytes cases[] = {
        bytesOf("Schlüssel-ÄÖÜ-ß-€-日本語-🔑"),
        bytesOf("  leading and trailing blanks  "),
        Bytes{'a', 0x00, 'b', 0xff, 0x01},
        Bytes{},
    };
    for (const Bytes& secret : cases) {
        ASSERT_EQ(store.add({service, "first", secret}), keychain::status::success);
        Bytes read{'?'};
        ASSERT_EQ(store.copy(service, "first", read), keychain::status::success);
        EXPECT_EQ(read, secret);
    }
}

}  // namespace
