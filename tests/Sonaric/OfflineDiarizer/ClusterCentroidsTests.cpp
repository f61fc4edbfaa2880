#include "Sonaric/OfflineDiarizer/ClusterCentroids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonaric {
namespace {

using namespace ClusterCentroids;
using Labels = std::vector<int64_t>;

TimedEmbedding embeddingAt(int64_t chunk, int64_t speaker, std::vector<float> values = {1, 0}) {
    TimedEmbedding embedding;
    embedding.chunkIndex = chunk;
    embedding.speakerIndex = speaker;
    embedding.embedding256 = std::move(values);
    return embedding;
}

TEST(ClusterCentroidsTest, FiniteIndicesFallBackToAllWhenNoneIsClean) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(finiteEmbeddingIndices({embeddingAt(0, 0), embeddingAt(0, 1, {nan, 0}), embeddingAt(1, 0)}),
              (std::vector<size_t>{0, 2}));
    EXPECT_EQ(finiteEmbeddingIndices({embeddingAt(0, 0, {inf}), embeddingAt(0, 1, {-inf}), embeddingAt(1, 0, {inf})}),
              (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(finiteEmbeddingIndices({}).empty());
}

TEST(ClusterCentroidsTest, LabelMeansAreOrderedByLabel) {
    const auto result = labelMeanCentroids({{1, 1}, {4, 0}, {3, 3}}, {5, 2, 5});
    EXPECT_EQ(result.centroids, (Matrix{{4, 0}, {2, 2}}));
    EXPECT_EQ(result.labelMap, (std::map<int64_t, int64_t>{{2, 0}, {5, 1}}));
    EXPECT_TRUE(labelMeanCentroids({{1}, {2}}, {0, 0, 1}).centroids.empty());
}

TEST(ClusterCentroidsTest, ComputeCentroidsPrefersAdjustedThenWeightedThenLabelMeans) {
    const Matrix embeddings{{1, 0}, {0, 1}, {1, 1}};
    VBxOutput adjusted;
    adjusted.wasAdjusted = true;
    adjusted.centroids = {{9, 9}, {8, 8}, {7, 7}};
    adjusted.gamma = {{1, 0}, {1, 0}, {1, 0}};
    adjusted.pi = {1, 0};
    EXPECT_EQ(computeCentroids(embeddings, adjusted, {0, 0, 0}).centroids, adjusted.centroids);

    VBxOutput weighted;
    weighted.gamma = {{1, 0, 0}, {0, 0, 1}, {0.5, 0, 0.5}};
    weighted.pi = {0.6, 5e-8, 0.4};
    const auto result = computeCentroids(embeddings, weighted, {0, 1, 2});
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_NEAR(result.centroids[0][0], 1.0, 1e-12);
    EXPECT_NEAR(result.centroids[0][1], 1.0 / 3, 1e-12);
    EXPECT_NEAR(result.centroids[1][0], 1.0 / 3, 1e-12);
    EXPECT_EQ(result.labelMap, (std::map<int64_t, int64_t>{{0, 0}, {2, 1}}));
    weighted.pi = {1e-7, 1e-7, 1e-7};  // exactly the floor is not selected: label means instead
    EXPECT_EQ(computeCentroids(embeddings, weighted, {0, 0, 1}).centroids, (Matrix{{0.5, 0.5}, {1, 1}}));
    EXPECT_EQ(computeCentroids(embeddings, VBxOutput{}, {0, 0, 1}).centroids, (Matrix{{0.5, 0.5}, {1, 1}}));
    EXPECT_EQ(meanCentroid({{1, 2}, {3, 4}}), (Matrix{{2, 3}}));
    EXPECT_TRUE(meanCentroid({}).empty());
}

TEST(ClusterCentroidsTest, NearestCentroidByCosineWithFirstOfEqualScores) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Matrix embeddings, centroids;
        Labels expected;
    };
    const Case cases[] = {
        {"equal unit centroids", {{3, 1}, {1, -1}}, {{1, 0}, {2, 0}}, {0, 0}},
        {"zero embedding", {{0, 0}}, {{1, 0}, {0, 1}}, {0}},
        {"other length scores 0", {{-1, 0}}, {{1, 0}, {1, 0, 0}}, {1}},
        {"NaN embedding", {{nan, 1}}, {{1, 0}, {0, 1}}, {0}},
        {"no centroids", {{1, 0}, {0, 1}}, {}, {0, 0}},
        {"picks the closest", {{0.1, 1}, {1, 0.1}}, {{1, 0}, {0, 1}}, {1, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(assignToNearestCentroid(c.embeddings, c.centroids), c.expected) << c.name;
}

TEST(ClusterCentroidsTest, ClusterMatrixIgnoresOutOfRangeAssignments) {
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings{embeddingAt(0, 0), embeddingAt(0, 2), embeddingAt(1, 1),
                                                 embeddingAt(5, 0), embeddingAt(1, 2)};
    EXPECT_EQ(buildClusterMatrix(segmentation, embeddings, {1, 3, 0, 0}, 3),
              (std::vector<Labels>{{1, -2, -2}, {-2, 0, -2}}));
}

}  // namespace
}  // namespace sonaric
