#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace {

/// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SecretServiceKeychainTests, withoutSessionBusEveryOperationFailsAndNothingIsWritten) {
    const auto runtime = std::filesystem::temp_directory_path() / ("keychain-no-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv dir("XDG_RUNTIME_DIR", runtime.string());

    keychain::SecretServiceKeychain store;
    std::vector<std::uint8_t> data{'o', 'l', 'd'};
    EXPECT_EQ(store.add({"com.murmly.tests", "account", {'k', 'e', 'y'}}), keychain::status::notAvailable);
    EXPECT_EQ(store.copy("com.murmly.tests", "account", data), keychain::status::notAvailable);
    EXPECT_EQ(store.remove("com.murmly.tests", "account"), keychain::status::notAvailable);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
    std::filesystem::remove_all(runtime);
}

TEST(SecretServiceKeychainTests, emptyServiceOrAccountIsRejected) {
    keychain::SecretServiceKeychain store;
    std::vector<std::uint8_t> data;
    EXPECT_EQ(store.add({"", "account", {'k'}}), keychain::status::param);
    EXPECT_EQ(store.add({"service", "", {'k'}}), keychain::status::param);
    EXPECT_EQ(store.copy("", "account", data), keychain::status::param);
    EXPECT_EQ(store.remove("service", ""), keychain::status::param);
}

}  // namespace
