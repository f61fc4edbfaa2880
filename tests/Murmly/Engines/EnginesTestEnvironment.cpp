// Every test executable of this folder keeps the user's folders (settings, models) in a private
// temporary folder, set before anything reads them, and runs inside one QCoreApplication so that
// the model manager can report back to "its" GUI thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const bool isolated = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmly-engines-tests.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    const std::filesystem::path root(pattern);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path(), ignored);
    });
    return true;
}();

class CoreApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override { application_ = std::make_unique<QCoreApplication>(argc_, argv_); }
    void TearDown() override { application_.reset(); }

private:
    int argc_ = 1;
    char name_[24] = "murmly-engines-tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QCoreApplication> application_;
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new CoreApplicationEnvironment);

}  // namespace
