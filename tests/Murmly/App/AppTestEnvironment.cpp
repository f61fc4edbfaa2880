// The start-up tests run the real application object in private settings and data folders. A
// settings file and a history store that cannot be read are put there before anything reads
// them, so that the first start of the process meets both.
#include <QApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

class AppTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("murmly-app-tests-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        for (const char* name : {"config/Murmly", "data/Murmly", "cache"}) std::filesystem::create_directories(root_ / name);
        std::ofstream(root_ / "config/Murmly/settings.json") << "{ not json";
        std::ofstream(root_ / "data/Murmly/history.sqlite") << "this is not a database, just some text long enough";
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        const char* display = std::getenv("DISPLAY");
        qputenv("QT_QPA_PLATFORM", display && *display ? "xcb" : "offscreen");
        application_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void TearDown() override {
        application_.reset();
        std::filesystem::remove_all(root_);
    }

private:
    int argc_ = 1;
    char name_[16] = "murmly-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::filesystem::path root_;
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new AppTestEnvironment);

}  // namespace
