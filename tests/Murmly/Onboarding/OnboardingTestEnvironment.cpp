// Every test of this folder runs offscreen, with its settings, data and caches in a private
// temporary folder and its API keys in an in-memory keychain.
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

class MemoryKeychain final : public keychain::Keychain {
public:
    keychain::Status add(const keychain::GenericPassword& item) override {
        items_[{item.service, item.account}] = item.data;
        return keychain::status::success;
    }
    keychain::Status remove(const std::string& service, const std::string& account) override {
        return items_.erase({service, account}) ? keychain::status::success : keychain::status::itemNotFound;
    }
    keychain::Status copy(const std::string& service, const std::string& account,
                          std::vector<std::uint8_t>& data) override {
        const auto found = items_.find({service, account});
        if (found == items_.end()) return keychain::status::itemNotFound;
        data = found->second;
        return keychain::status::success;
    }

private:
    std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> items_;
};

const std::filesystem::path root = [] {
    auto path = std::filesystem::temp_directory_path() / ("murmly-onboarding-tests-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path / "cache").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // the screenshot script asks for xcb
    return path;
}();

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "murmly.onboarding.tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        murmly::APIKeyStore::configureForTesting(std::make_shared<MemoryKeychain>(), "murmly.onboarding.tests");
    }
    void TearDown() override {
        delete app_;
        std::filesystem::remove_all(root);
    }

private:
    QApplication* app_ = nullptr;
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
