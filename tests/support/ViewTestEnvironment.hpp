#pragma once
// A test environment for widget tests: every test of the executable runs offscreen, with its
// settings, data and caches in a private temporary folder and its API keys in an in-memory keychain.
// Register it once per test executable:
//   const auto* registered = ::testing::AddGlobalTestEnvironment(new murmly::testing::ViewTestEnvironment("name"));
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

namespace murmly::testing {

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

class ViewTestEnvironment : public ::testing::Environment {
public:
    /// Runs when the environment is registered, during static initialisation: the private
    /// folders are named before anything reads the settings. They are made only when the tests
    /// run, so that listing the tests leaves nothing behind.
    explicit ViewTestEnvironment(std::string name) : name_(std::move(name)) {
        root_ = std::filesystem::temp_directory_path() / (name_ + "-" + std::to_string(::getpid()));
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // the screenshot scripts ask for xcb
    }

    void SetUp() override {
        std::filesystem::create_directories(root_);
        static int argc = 1;
        static char* argv[] = {name_.data(), nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        murmly::APIKeyStore::configureForTesting(std::make_shared<MemoryKeychain>(), name_);
    }
    void TearDown() override {
        app_.reset();
        std::filesystem::remove_all(root_);
    }

private:
    std::string name_;
    std::filesystem::path root_;
    std::unique_ptr<QApplication> app_;
};

}  // namespace murmly::testing
