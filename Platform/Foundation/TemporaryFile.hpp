#pragma once

#include <filesystem>
#include <string_view>

namespace foundation {

/// A new file beside a destination, under a name no other file has, that `commit` moves onto
/// the destination once it is complete; otherwise it is removed when this object goes away.
/// Errors are std::filesystem::filesystem_error with the system's reason.
class TemporaryFile {
public:
    /// A hidden name beside `destination` made unique by a random tag:
    /// ".<file name>.<16 hex digits><suffix>". Nothing is created.
    static std::filesystem::path siblingPath(const std::filesystem::path& destination, std::string_view suffix);

    /// Creates such a file, exclusively, with the usual permissions after the umask.
    TemporaryFile(const std::filesystem::path& destination, std::string_view suffix);
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile();

    const std::filesystem::path& path() const { return path_; }

    /// Appends all of `data`.
    void write(std::string_view data);
    /// Flushes the file to disk, closes it and renames it onto `destination`. The file is
    /// closed even when the flush fails; on any failure it is removed later as usual.
    void commit(const std::filesystem::path& destination);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace foundation
