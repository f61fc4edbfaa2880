#include "Platform/Foundation/TemporaryFile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace foundation {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> entriesOf(const fs::path& folder) {
    return {fs::directory_iterator(folder), fs::directory_iterator()};
}

std::size_t openDescriptors() { return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {})); }

class TemporaryFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("murmly-temporary-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(TemporaryFileTest, SiblingNamesAreHiddenBesideTheDestinationAndNeverRepeat) {
    const fs::path destination = root_ / "model.mil";
    const fs::path first = TemporaryFile::siblingPath(destination, ".download");
    const fs::path second = TemporaryFile::siblingPath(destination, ".download");

    EXPECT_NE(first, second);  // two loads of one file at once each get their own
    for (const auto& path : {first, second}) {
        EXPECT_EQ(path.parent_path(), root_);
        EXPECT_EQ(path.filename().string().rfind(".model.mil.", 0), 0u) << path;
        EXPECT_EQ(path.extension(), ".download") << path;
    }
}

TEST_F(TemporaryFileTest, OnlyACommittedFileReachesTheDestination) {
    const fs::path destination = root_ / "settings.json";
    {
        TemporaryFile abandoned(destination, ".tmp");
        abandoned.write("half");
        EXPECT_EQ(entriesOf(root_), std::vector<fs::path>{abandoned.path()});
    }
    EXPECT_TRUE(entriesOf(root_).empty());

    {
        TemporaryFile file(destination, ".tmp");
        file.write("{\"a\": ");
        file.write("1}");
        file.commit(destination);
    }
    std::ifstream in(destination);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "{\"a\": 1}");
    EXPECT_EQ(entriesOf(root_), std::vector<fs::path>{destination});
}

TEST_F(TemporaryFileTest, AFailedCommitClosesTheFileAndLeavesNothingBehind) {
    const std::size_t before = openDescriptors();
    {
        TemporaryFile file(root_ / "data.bin", ".tmp");
        file.write("bytes");
        EXPECT_THROW(file.commit(root_ / "missing" / "data.bin"), fs::filesystem_error);
        EXPECT_THROW(file.commit(root_ / "data.bin"), fs::filesystem_error);  // already closed
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(entriesOf(root_).empty());

    EXPECT_THROW(TemporaryFile(root_ / "missing" / "data.bin", ".tmp"), fs::filesystem_error);
}

}  // namespace
}  // namespace foundation
