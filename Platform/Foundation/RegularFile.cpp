#include "Platform/Foundation/RegularFile.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace foundation {

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; whatever is not a regular
    // file is then refused by its type.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error_ = errno;
        reason_ = std::string("cannot be opened (") + std::strerror(error_) + ")";
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        reason_ = "not a regular file";
        return;
    }
    // Reads of a regular file never wait anyway; the descriptor may be handed to code that
    // expects a plain one.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool RegularFile::read(std::uint64_t offset, void* data, std::size_t bytes) {
    auto* at = static_cast<char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(fd_, at, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = errno;
            reason_ = std::string("cannot be read (") + std::strerror(error_) + ")";
            return false;
        }
        if (n == 0) {
            error_ = EIO;
            reason_ = "ended before its size";
            return false;
        }
        at += n;
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string RegularFile::sizeText(std::uint64_t bytes) {
    // A unit only where it is exact: a file one byte over "64 MB" must not read as 64 MB.
    if (bytes > 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes > 0 && bytes % (std::uint64_t{1} << 10) == 0) return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " bytes";
}

bool RegularFile::sizeWithin(std::uint64_t maxBytes) {
    if (size_ <= maxBytes) return true;
    error_ = EFBIG;
    reason_ = "holds " + sizeText(size_) + ", more than the " + sizeText(maxBytes) + " allowed for this file";
    return false;
}

bool RegularFile::readAll(std::string& bytes, std::uint64_t maxBytes) { return sizeWithin(maxBytes) && readWhole(bytes); }

bool RegularFile::readWhole(std::string& bytes) {
    bytes.resize(static_cast<std::size_t>(size_));
    return read(0, bytes.data(), bytes.size());
}

int RegularFile::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace foundation
