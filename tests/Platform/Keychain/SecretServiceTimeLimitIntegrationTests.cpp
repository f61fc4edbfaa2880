// A keyring that never answers (as a locked collection whose unlock prompt nobody answers): a
// Secret Service of the test's own on a private session bus takes every call and replies to none.
// Every keychain call must give up after its time limit instead of waiting for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Keychain/SecretServiceKeychain.hpp"
#include "tests/support/SilentSecretService.hpp"

namespace {

TEST(SecretServiceTimeLimitTests, aKeyringThatNeverAnswersIsGivenUpOnAfterTheTimeLimit) {
    murmly::testing::SilentSecretService service;
    ASSERT_TRUE(service.ready()) << service.problem();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", service.address().c_str(), 1);
    keychain::SecretServiceKeychain store(std::chrono::milliseconds(700));
    const std::string account = "api-key";
    const std::string secret = "sk-never-stored";

    using Clock = std::chrono::steady_clock;
    struct Row {
        const char* call;
        std::function<keychain::Status()> run;
    };
    std::vector<std::uint8_t> data{1, 2, 3};
    const std::vector<Row> rows{
        {"add", [&] { return store.add({"com.murmly.tests", account, {secret.begin(), secret.end()}}); }},
        {"copy", [&] { return store.copy("com.murmly.tests", account, data); }},
        {"remove", [&] { return store.remove("com.murmly.tests", account); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        const auto begun = Clock::now();
        EXPECT_EQ(row.run(), keychain::status::interactionNotAllowed);
        // The limit, plus time for a slow, shared machine; the bus's own time-out is 25 s.
        EXPECT_LT(Clock::now() - begun, std::chrono::seconds(10));
    }
    EXPECT_EQ(data, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
