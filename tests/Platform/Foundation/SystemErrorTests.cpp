#include "Platform/Foundation/SystemError.hpp"

#include <gtest/gtest.h>

namespace foundation {
namespace {

TEST(SystemErrorTests, TheCaseFollowsFromTheDomainAndTheCode) {
    using enum SystemError::Case;
    struct Row {
        const char* domain;
        int code;
        SystemError::Case errorCase;
    };
    const Row rows[] = {
        {SystemError::cocoaDomain, SystemError::fileNoSuchFile, fileNotFound},
        {SystemError::cocoaDomain, SystemError::fileReadCorruptFile, fileCorrupt},
        {SystemError::cocoaDomain, SystemError::fileWriteUnknown, fileWriteFailed},
        {SystemError::cocoaDomain, 7, other},
        {SystemError::httpDomain, 401, httpStatus},
        {SystemError::httpDomain, 4, httpStatus},
        {"ANEOptimizer", SystemError::fileNoSuchFile, other},
    };
    for (const auto& row : rows) {
        const SystemError error(row.domain, row.code);
        EXPECT_EQ(error.errorCase(), row.errorCase) << row.domain << " " << row.code;
        EXPECT_TRUE(error.is(row.domain, row.code));
        EXPECT_EQ(error.description(), std::string("The operation couldn\u2019t be completed. (") + row.domain + " error " +
                                           std::to_string(row.code) + ".)");
    }
    const SystemError described(SystemError::cocoaDomain, SystemError::fileNoSuchFile, "/tmp/x", "Model file not found: x");
    EXPECT_STREQ(described.what(), "Model file not found: x");
    EXPECT_EQ(described.filePath(), std::filesystem::path("/tmp/x"));
}

}  // namespace
}  // namespace foundation
