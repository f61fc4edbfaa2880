// Every test executable of this folder runs inside one QApplication on Qt's offscreen platform,
// so that the views are built, laid out and clicked without a display. The settings, data and
// cache folders point into a private temporary folder before anything reads them, so the user's
// own settings and history are never touched.
#include <QApplication>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("murmly-views-home-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        for (const char* name : {"config", "data", "cache"}) std::filesystem::create_directories(root_ / name);
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "offscreen");
        application_ = std::make_unique<QApplication>(argc_, argv_);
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

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

}  // namespace
