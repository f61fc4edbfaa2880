#include "Sonaric/OfflineDiarizer/AHCClustering.hpp"
#include "Sonaric/OfflineDiarizer/KMeansClustering.hpp"
#include "Sonaric/OfflineDiarizer/SpeakerCountConstraints.hpp"

#include "Platform/Foundation/LogSink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {
namespace {

using Labels = std::vector<int64_t>;
using Rows = std::vector<std::vector<double>>;

class LogCapture {
public:
    LogCapture() {
        previous_ = foundation::LogSink::setWriter(
            [this](auto, const std::string&, const std::string&, const std::string& message) { lines.push_back(message); });
    }
    ~LogCapture() { foundation::LogSink::setWriter(previous_); }
    bool contains(const std::string& text) const {
        for (const auto& line : lines) {
            if (line == text) return true;
        }
        return false;
    }
    std::vector<std::string> lines;

private:
    foundation::LogSink::Writer previous_;
};

TEST(AHCClusteringTest, CutsTheCentroidTreeAtTheThresholdDistance) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Rows orthogonal{{1, 0}, {0, 1}};
    struct Case {
        const char* name;
        Rows rows;
        double threshold;
        Labels expected;
    };
    const Case cases[] = {
        {"no rows", {}, 0.6, {}},
        {"rows of length 0", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"one row", {{1, 2}}, -1, {0}},
        {"identical rows at the cut distance 0", {{1, 1}, {2, 2}}, 1.0, {0, 0}},
        {"orthogonal at 0.6", orthogonal, 0.6, {0, 1}},
        {"orthogonal at 0, merge exactly at the cut", orthogonal, 0.0, {0, 0}},
        {"orthogonal at -1", orthogonal, -1.0, {0, 0}},
        {"first appearance order", {{1, 0}, {0, 1}, {0.99, 0.05}}, 0.6, {0, 1, 0}},
        {"zero row stays apart at 0.6", {{0, 0}, {1, 0}}, 0.6, {0, 1}},
        {"zero row joins at 0.4", {{0, 0}, {1, 0}}, 0.4, {0, 0}},
        {"above 1 clamps to distance 0", {{1, 0}, {0.99, 0.1}, {1, 0}}, 1.2, {0, 1, 0}},
        {"below -1 clamps to distance 2", {{1, 0}, {-1, 0}}, -1.5, {0, 0}},
        {"NaN threshold joins everything", {{1, 0}, {-1, 0}, {0, 1}}, nan, {0, 0, 0}},
        {"linkage failure: every row alone", {{nan, 0}, {1, 0}, {0, 1}}, 0.6, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AHCClustering().cluster(c.rows, c.threshold), c.expected) << c.name;
    }
    EXPECT_DOUBLE_EQ(AHCClustering::distanceForThreshold(0.6), 0.8944271909999159);
}

TEST(AHCClusteringTest, LogsLinkageFailureStatus) {
    LogCapture capture;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AHCClustering().cluster({{nan, 0}, {1, 0}}, 0.6);
    EXPECT_TRUE(capture.contains("fastcluster failed with status 5"));
}

TEST(AHCClusteringTest, AnInversionStaysOneCluster) {
    // Unit vectors 120 degrees apart: the first pair merges at sqrt(3), the third point joins
    // its centroid at 1.5, a smaller distance. A cut between the two takes the root whole.
    const double h = std::sqrt(3.0) / 2;
    const Rows rows{{1, 0}, {-0.5, h}, {-0.5, -h}};
    EXPECT_EQ(AHCClustering().cluster(rows, -0.28), (Labels{0, 0, 0}));  // cut at 1.6
    EXPECT_EQ(AHCClustering().cluster(rows, 0.0), (Labels{0, 1, 2}));   // cut at 1.414
}

TEST(SpeakerCountConstraintsTest, ResolvesRequestsIntoConsistentBounds) {
    struct Case {
        int64_t count;
        std::optional<int64_t> num, min, max;
        int64_t expectedMin, expectedMax;
        std::optional<int64_t> expectedNum;
    };
    const std::optional<int64_t> none;
    const Case cases[] = {
        {10, 3, none, none, 3, 3, 3},    {10, 15, none, none, 10, 10, 10}, {10, none, 4, none, 4, 10, none},
        {10, none, none, 2, 1, 2, none}, {10, none, 5, 3, 3, 3, 3},        {10, none, 0, 0, 1, 1, 1},
        {0, none, 2, none, 1, 1, 1},     {10, 3, 5, 8, 3, 3, 3},
    };
    for (const auto& c : cases) {
        const auto resolved = SpeakerCountConstraints::resolve(c.count, c.num, c.min, c.max);
        EXPECT_EQ(resolved.minSpeakers, c.expectedMin) << c.count;
        EXPECT_EQ(resolved.maxSpeakers, c.expectedMax);
        EXPECT_EQ(resolved.numSpeakers, c.expectedNum);
    }
    LogCapture capture;
    SpeakerCountConstraints::resolve(10, none, 5, 3);
    EXPECT_TRUE(capture.contains("minSpeakers (5) > maxSpeakers (3); clamping minSpeakers to 3"));
}

TEST(KMeansClusteringTest, DegenerateInputs) {
    const Rows five{{1, 0}, {2, 0}, {0, 3}, {0, 4}, {5, 5}};
    const auto own = KMeansClustering::cluster(five, 5, 100, 1);
    EXPECT_EQ(own.labels, (Labels{0, 1, 2, 3, 4}));
    EXPECT_EQ(own.centroids, five);
    EXPECT_EQ(KMeansClustering::cluster(five, 9, 100).centroids, five);
    EXPECT_EQ(KMeansClustering::cluster(five, 0, 100).labels, Labels(5, 0));
    EXPECT_TRUE(KMeansClustering::cluster({{}, {}}, 1, 100).centroids.empty());
    EXPECT_TRUE(KMeansClustering::cluster({}, 2, 100).labels.empty());
    // k = 1 stops at once: the centroid is the chosen point (normalised), not the mean.
    const auto single = KMeansClustering::cluster(five, 1, 100, 3);
    EXPECT_EQ(single.labels, Labels(5, 0));
    ASSERT_EQ(single.centroids.size(), 1u);
    EXPECT_NEAR(std::hypot(single.centroids[0][0], single.centroids[0][1]), 1.0, 1e-12);
}

TEST(KMeansClusteringTest, SeparatesGroupsAndRepeatsWithASeed) {
    const Rows points{{1, 0.1, 0}, {0.1, 2, 0}, {2, 0.2, 0.1}, {0, 1, 0.1}, {3, 0, 0.2}, {0.2, 3, 0}};
    const auto first = KMeansClustering::cluster(points, 2, 100, 42);
    const auto second = KMeansClustering::cluster(points, 2, 100, 42);
    EXPECT_EQ(first.labels, second.labels);
    EXPECT_EQ(first.centroids, second.centroids);
    EXPECT_EQ(first.labels[0], first.labels[2]);
    EXPECT_EQ(first.labels[0], first.labels[4]);
    EXPECT_EQ(first.labels[1], first.labels[3]);
    EXPECT_EQ(first.labels[1], first.labels[5]);
    EXPECT_NE(first.labels[0], first.labels[1]);
    // Means of normalised points are shorter than unit length.
    for (const auto& centroid : first.centroids) {
        EXPECT_LT(std::hypot(centroid[0], centroid[1], centroid[2]), 1.0);
    }
}

}  // namespace
}  // namespace sonaric
