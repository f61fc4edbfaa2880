#include "Platform/Foundation/TemporaryFile.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <system_error>
#include <unistd.h>

namespace foundation {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

std::filesystem::path TemporaryFile::siblingPath(const std::filesystem::path& destination, std::string_view suffix) {
    std::random_device random;
    char tag[17];
    std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
    std::string name = ".";
    name.append(destination.filename().string()).append(".").append(tag).append(suffix);
    return destination.parent_path() / name;
}

TemporaryFile::TemporaryFile(const std::filesystem::path& destination, std::string_view suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path_ = siblingPath(destination, suffix);
        // 0666 so that the finished file gets the usual permissions after the umask.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        const std::filesystem::path folder = destination.parent_path().empty() ? "." : destination.parent_path();
        throw std::filesystem::filesystem_error("cannot create a file in the folder", folder, lastError());
    }
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

void TemporaryFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd_, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::filesystem::filesystem_error("cannot write", path_, lastError());
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void TemporaryFile::commit(const std::filesystem::path& destination) {
    const int syncError = ::fsync(fd_) == 0 ? 0 : errno;
    const int closeError = ::close(fd_) == 0 ? 0 : errno;
    fd_ = -1;  // closed either way: a failed close must not be retried
    if (syncError != 0 || closeError != 0) {
        throw std::filesystem::filesystem_error("cannot write", path_,
                                                {syncError != 0 ? syncError : closeError, std::generic_category()});
    }
    std::filesystem::rename(path_, destination);
    committed_ = true;
}

}  // namespace foundation
