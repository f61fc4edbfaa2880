#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace foundation {

/// A file opened to be read only when it is a regular file: the one way a load opens the files
/// of a model (and other files from outside it reads whole). The open never waits: a FIFO, a
/// socket or a device in the file's place is refused at once as not a regular file, instead of
/// holding the load until something writes to it, which may be never.
class RegularFile {
public:
    /// Opens `path` to read, links followed. When it cannot, isOpen() is false and reason()
    /// says why.
    explicit RegularFile(const std::filesystem::path& path);
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    bool isOpen() const { return fd_ >= 0; }
    /// The system's number for the failure of the open or the last read (0 while nothing
    /// failed): the open's or read's own, EISDIR for a folder, EINVAL for anything else that is
    /// not a regular file, EIO for a file that ended before its size, EFBIG for one larger than
    /// a read allows.
    int error() const { return error_; }
    /// Whether the open failed as nothing is at the path.
    bool missing() const { return error_ == ENOENT; }
    /// Why the open or the last read failed: "cannot be opened (<system's reason>)", "not a
    /// regular file", "cannot be read (<system's reason>)", "ended before its size" or, from
    /// sizeWithin(), "holds <size>, more than the <limit> allowed for this file"; empty while
    /// nothing failed.
    const std::string& reason() const { return reason_; }
    /// The reason after the path: "<path>: <reason>".
    std::string problem() const { return path_.string() + ": " + reason_; }
    /// A size as the reasons give it, exact: "3072 MB", "12 KB", "67108865 bytes".
    static std::string sizeText(std::uint64_t bytes);

    const std::filesystem::path& path() const { return path_; }
    /// The open descriptor (-1 when not open); this object closes it.
    int descriptor() const { return fd_; }
    /// The file's size when it was opened.
    std::uint64_t size() const { return size_; }

    /// Reads exactly `bytes` at `offset`; false (reason() saying why) on a read error or a file
    /// that ends first.
    bool read(std::uint64_t offset, void* data, std::size_t bytes);
    /// Whether the file's size, as it was opened, is at most `maxBytes`. When it is larger,
    /// error() is EFBIG and reason() says "holds 3072 MB, more than the 64 MB allowed for this
    /// file": a whole-file read checks this before it allocates, so a file of any size (a sparse
    /// one costs nothing to make) is refused at once and with little memory.
    bool sizeWithin(std::uint64_t maxBytes);
    /// Reads the whole file, its size as it was opened, into `bytes` when it is no larger than
    /// `maxBytes` (sizeWithin()); false as read() is. The way a loader reads a file whole.
    bool readAll(std::string& bytes, std::uint64_t maxBytes);
    /// Hands the descriptor over to the caller, who closes it; this object is no longer open.
    int release();

private:
    // Whole, whatever its size: only once the size is known to be within a bound.
    bool readWhole(std::string& bytes);

    std::filesystem::path path_;
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t size_ = 0;
    std::string reason_;
};

}  // namespace foundation
