#pragma once
// The one test environment of the application's tests. Every test executable registers it once:
//   const auto* registered = ::testing::AddGlobalTestEnvironment(
//       new murmly::testing::QtTestEnvironment({.name = "murmly-views-tests"}));
// Registration runs during static initialisation, so the settings, data and cache folders point
// into a private temporary folder before anything reads them: the user's own settings, history and
// models are never touched. The folder is made only when the tests run (listing the tests leaves
// nothing behind) and removed after them. While the tests run there is one QApplication (or a
// QCoreApplication for tests without widgets); API keys can be kept in an in-memory keychain.
#include "Murmly/Enhancement/APIKeyStore.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace murmly::testing {

// A keychain that lives as long as the test executable and forgets everything when it ends.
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

class QtTestEnvironment : public ::testing::Environment {
public:
    enum class Display {
        // Qt's offscreen platform, unless the caller's QT_QPA_PLATFORM asks for another (the
        // screenshot scripts ask for xcb).
        offscreen,
        // The test desktop's X11 display when $DISPLAY names one, otherwise offscreen.
        desktopWhenPresent,
    };
    struct Options {
        std::string name;
        // A QApplication; false makes a QCoreApplication for tests without widgets.
        bool widgets = true;
        Display display = Display::offscreen;
        // Keeps the keys of apiKeys() in a MemoryKeychain instead of the user's keychain.
        bool memoryKeychain = false;
        // Leaves the application running when its last window closes.
        bool keepRunningWithoutWindows = false;
        // Run once the application exists (the palette the application itself sets up).
        std::function<void()> started = nullptr;
    };

    explicit QtTestEnvironment(Options options) : options_(std::move(options)) {
        root_ = std::filesystem::temp_directory_path() / (options_.name + "-" + std::to_string(::getpid()));
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    }

    // The private folder that holds the settings ("config"), data ("data") and caches ("cache").
    const std::filesystem::path& root() const { return root_; }

    void SetUp() override {
        std::filesystem::remove_all(root_);  // left over by an earlier run under the same process id
        for (const char* name : {"config", "data", "cache"}) std::filesystem::create_directories(root_ / name);
        prepareFolders(root_);
        if (options_.display == Display::desktopWhenPresent) {
            const char* display = std::getenv("DISPLAY");
            ::setenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen", 1);
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        }
        argv_[0] = options_.name.data();
        if (options_.widgets) {
            application_ = std::make_unique<QApplication>(argc_, argv_);
            if (options_.keepRunningWithoutWindows) QApplication::setQuitOnLastWindowClosed(false);
        } else {
            application_ = std::make_unique<QCoreApplication>(argc_, argv_);
        }
        apiKeysSlot() = options_.memoryKeychain
                            ? std::make_shared<APIKeyStore>(std::make_shared<MemoryKeychain>(),
                                                            foundation::UserDefaults::standard(), options_.name)
                            : std::make_shared<APIKeyStore>(keychain::Keychain::standard(),
                                                            foundation::UserDefaults::standard());
        if (options_.started) options_.started();
    }

    // The API key store the tests hand to what they make (made at SetUp): over a MemoryKeychain
    // when the options ask for one, else over the user's keychain; its settings are the process's.
    static const std::shared_ptr<APIKeyStore>& apiKeys() { return apiKeysSlot(); }

    void TearDown() override {
        apiKeysSlot().reset();
        application_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

protected:
    // Puts files into the private folders before the application exists (a damaged settings file,
    // a store that cannot be read).
    virtual void prepareFolders(const std::filesystem::path& root) { (void)root; }

private:
    static std::shared_ptr<APIKeyStore>& apiKeysSlot() {
        static std::shared_ptr<APIKeyStore> store;
        return store;
    }

    Options options_;
    std::filesystem::path root_;
    int argc_ = 1;
    char* argv_[2] = {nullptr, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

// The tests' API key store (QtTestEnvironment::apiKeys()).
inline const std::shared_ptr<APIKeyStore>& apiKeys() { return QtTestEnvironment::apiKeys(); }

}  // namespace murmly::testing
