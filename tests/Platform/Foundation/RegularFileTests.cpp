#include "Platform/Foundation/RegularFile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace foundation {
namespace {

namespace fs = std::filesystem;

// Only a regular file opens, and nothing else makes the open wait (a FIFO without a writer would
// hold a plain open for ever); each refusal says why, with the system's number for it.
TEST(RegularFileTest, OpensRegularFilesOnlyAndNeverWaits) {
    const fs::path folder = fs::temp_directory_path() / ("murmly-regular-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder / "folder");
    std::ofstream(folder / "file") << "twelve bytes";
    fs::create_symlink(folder / "file", folder / "link");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    const struct {
        const char* name;
        int error;
        const char* reason;
    } cases[] = {
        {"file", 0, ""},
        {"link", 0, ""},
        {"missing", ENOENT, "cannot be opened (No such file or directory)"},
        {"folder", EISDIR, "not a regular file"},
        {"fifo", EINVAL, "not a regular file"},
        {"/dev/null", EINVAL, "not a regular file"},
    };
    for (const auto& c : cases) {
        const fs::path path = c.name[0] == '/' ? fs::path(c.name) : folder / c.name;
        RegularFile file(path);
        EXPECT_EQ(file.isOpen(), c.error == 0) << c.name;
        EXPECT_EQ(file.error(), c.error) << c.name;
        EXPECT_EQ(file.missing(), c.error == ENOENT) << c.name;
        EXPECT_EQ(file.reason(), c.reason) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(file.problem(), path.string() + ": " + c.reason) << c.name;
        }
    }

    RegularFile file(folder / "link");
    std::string bytes;
    ASSERT_TRUE(file.readAll(bytes, 12));
    EXPECT_EQ(bytes, "twelve bytes");
    EXPECT_EQ(file.size(), 12u);
    // A file cut after it was opened ends before its size.
    fs::resize_file(folder / "file", 6);
    EXPECT_FALSE(file.readAll(bytes, 12));
    EXPECT_EQ(file.error(), EIO);
    EXPECT_EQ(file.problem(), (folder / "link").string() + ": ended before its size");
    fs::remove_all(folder);
}

// A whole-file read checks the size first: a file over the bound, however large (a sparse one
// costs nothing to make), is refused before anything is allocated or read.
TEST(RegularFileTest, ReadsAWholeFileOnlyWithinItsBound) {
    const fs::path folder = fs::temp_directory_path() / ("murmly-bounded-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
    const std::uint64_t bound = std::uint64_t{1} << 20;
    const struct {
        std::uint64_t size;
        const char* reason;
    } cases[] = {
        {0, ""},
        {bound, ""},
        {bound + 1, "holds 1048577 bytes, more than the 1 MB allowed for this file"},
        {std::uint64_t{100} << 30, "holds 102400 MB, more than the 1 MB allowed for this file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path path = folder / "sparse";
        fs::remove(path);
        std::ofstream(path).close();
        fs::resize_file(path, c.size);
        RegularFile file(path);
        std::string bytes;
        const bool fits = c.reason[0] == '\0';
        EXPECT_EQ(file.readAll(bytes, bound), fits);
        EXPECT_EQ(file.reason(), c.reason);
        if (fits) {
            EXPECT_EQ(bytes, std::string(c.size, '\0'));
        } else {
            EXPECT_EQ(file.error(), EFBIG);
            EXPECT_EQ(bytes.capacity(), std::string().capacity()) << "allocated before the size was checked";
        }
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace foundation
