#include "Platform/Foundation/FileLocations.hpp"

#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace foundation {

namespace {

/// An environment variable that holds an absolute path, else nothing.
std::optional<std::filesystem::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::filesystem::path xdgFolder(const char* variable, const char* defaultUnderHome) {
    if (auto folder = absoluteFromEnvironment(variable)) {
        return *folder;
    }
    return FileLocations::home() / defaultUnderHome;
}

}  // namespace

std::filesystem::path FileLocations::home() {
    if (auto home = absoluteFromEnvironment("HOME")) {
        return *home;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    throw std::runtime_error("cannot find the home folder: HOME is not set and the account has none");
}

std::filesystem::path FileLocations::applicationSupport() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path FileLocations::caches() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path FileLocations::config() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path FileLocations::temporary() { return std::filesystem::temp_directory_path(); }

}  // namespace foundation
