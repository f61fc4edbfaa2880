#include "Platform/Foundation/FileLocations.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace foundation {
namespace {

/// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnvironment() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    std::string name_;
    std::optional<std::string> old_;
};

TEST(FileLocationsTest, XdgVariablesWinOnlyWhenAbsolute) {
    struct Case {
        const char* variable;
        std::function<std::filesystem::path()> folder;
        const char* underHome;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", &FileLocations::applicationSupport, ".local/share"},
        {"XDG_CACHE_HOME", &FileLocations::caches, ".cache"},
        {"XDG_CONFIG_HOME", &FileLocations::config, ".config"},
    };
    ScopedEnvironment home("HOME", "/home/tester");
    for (const auto& c : cases) {
        {
            ScopedEnvironment set(c.variable, "/data/elsewhere");
            EXPECT_EQ(c.folder(), "/data/elsewhere") << c.variable;
        }
        for (std::optional<std::string> ignored : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("relative/path")}) {
            ScopedEnvironment set(c.variable, ignored);
            EXPECT_EQ(c.folder(), std::filesystem::path("/home/tester") / c.underHome)
                << c.variable << "=" << ignored.value_or("(unset)");
        }
    }
}

TEST(FileLocationsTest, HomeFallsBackToTheAccountWhenHomeIsUnset) {
    ScopedEnvironment home("HOME", std::nullopt);
    EXPECT_TRUE(FileLocations::home().is_absolute());
}

TEST(FileLocationsTest, TemporaryFollowsTmpdir) {
    ScopedEnvironment tmpdir("TMPDIR", std::filesystem::temp_directory_path().string());
    EXPECT_EQ(FileLocations::temporary(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(std::filesystem::is_directory(FileLocations::temporary()));
}

}  // namespace
}  // namespace foundation
