#include "Platform/FastCluster/FastCluster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

namespace {

std::vector<double> runLinkage(const std::vector<std::vector<double>>& points) {
    const size_t n = points.size();
    const size_t d = n == 0 ? 0 : points[0].size();
    std::vector<double> matrix;
    for (const auto& row : points) matrix.insert(matrix.end(), row.begin(), row.end());
    std::vector<double> merges(n > 1 ? 4 * (n - 1) : 0);
    const int status = fastcluster_compute_centroid_linkage(matrix.data(), n, d, merges.data(), merges.size());
    EXPECT_EQ(status, FASTCLUSTER_OK);
    return merges;
}

// Without ties ours must give the merge list of both independent implementations: the same pair
// at each step, the same distance and the same size. Which of several equal distances merges
// first is free, so with ties the merge distances must agree as a whole.
TEST(FastClusterTest, MatchesIndependentCentroidLinkageOnCommittedCases) {
    std::ifstream file(MURMLY_TEST_FIXTURES_DIR "/fastcluster/centroid-linkage.json");
    ASSERT_TRUE(file.good());
    const auto reference = nlohmann::json::parse(file);
    ASSERT_GE(reference["cases"].size(), 20u);
    for (const auto& testCase : reference["cases"]) {
        SCOPED_TRACE(testCase["name"].get<std::string>());
        const auto points = testCase["points"].get<std::vector<std::vector<double>>>();
        const auto merges = runLinkage(points);
        for (const char* implementation : {"fastcluster", "scipy"}) {
            const auto expected = testCase[implementation].get<std::vector<std::vector<double>>>();
            ASSERT_EQ(expected.size(), points.size() - 1);
            if (testCase["ties"].get<bool>()) {
                std::vector<double> ours, theirs;
                for (size_t i = 0; i < expected.size(); ++i) {
                    ours.push_back(std::round(merges[4 * i + 2] * 1e9));
                    theirs.push_back(std::round(expected[i][2] * 1e9));
                }
                std::sort(ours.begin(), ours.end());
                std::sort(theirs.begin(), theirs.end());
                EXPECT_EQ(ours, theirs);
                EXPECT_EQ(merges[4 * (expected.size() - 1) + 3], static_cast<double>(points.size()));
                continue;
            }
            for (size_t i = 0; i < expected.size(); ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(merges[4 * i], std::min(expected[i][0], expected[i][1]));
                EXPECT_EQ(merges[4 * i + 1], std::max(expected[i][0], expected[i][1]));
                EXPECT_NEAR(merges[4 * i + 2], expected[i][2], 1e-9);
                EXPECT_EQ(merges[4 * i + 3], expected[i][3]);
            }
        }
    }
}

TEST(FastClusterTest, ReportsBadArgumentsWithTheirStatus) {
    double point[2] = {0, 0};
    double merges[8] = {};
    struct Case {
        const double* matrix;
        size_t n, d;
        double* merges;
        size_t length;
        int status;
    };
    const Case cases[] = {
        {nullptr, 2, 1, merges, 4, FASTCLUSTER_INVALID_ARGUMENT},
        {point, 2, 1, nullptr, 4, FASTCLUSTER_INVALID_ARGUMENT},
        {point, 2, 0, merges, 4, FASTCLUSTER_INVALID_ARGUMENT},
        {point, size_t{1} << 31, 1, merges, 4, FASTCLUSTER_SIZE_OUT_OF_RANGE},
        {point, 1, size_t{1} << 31, merges, 4, FASTCLUSTER_SIZE_OUT_OF_RANGE},
        {point, 2, 1, merges, 3, FASTCLUSTER_BUFFER_TOO_SMALL},
        {point, 0, 0, merges, 0, FASTCLUSTER_OK},
        {point, 1, 2, merges, 0, FASTCLUSTER_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.matrix, c.n, c.d, c.merges, c.length), c.status)
            << "n=" << c.n << " d=" << c.d << " length=" << c.length;
    }
    // n of 0 or 1 leaves the buffer untouched.
    EXPECT_EQ(merges[0], 0.0);
}

TEST(FastClusterTest, DistanceThatIsNotANumberFailsWithStatusFive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double matrix[] = {0.0, 1.0, nan, 0.0, 1.0, 1.0};
    double merges[8] = {};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(matrix, 3, 2, merges, 8), FASTCLUSTER_INTERNAL_ERROR);
}

TEST(FastClusterTest, RecordsEuclideanDistanceNotItsSquare) {
    const auto merges = runLinkage({{0.0, 0.0}, {3.0, 4.0}});
    EXPECT_EQ(merges[0], 0.0);
    EXPECT_EQ(merges[1], 1.0);
    EXPECT_DOUBLE_EQ(merges[2], 5.0);
    EXPECT_EQ(merges[3], 2.0);
}

}  // namespace
