#include "Sonaric/OfflineDiarizer/VBxClustering.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonaric {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<int64_t>;

// The numpy reference runs the same algorithm on a fixed input.
TEST(VBxClusteringTest, MatchesTheNumpyReference) {
    std::ifstream file(MURMLY_TEST_FIXTURES_DIR "/offline-diarizer/vbx-reference.json");
    ASSERT_TRUE(file.good());
    const auto reference = nlohmann::json::parse(file);
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.vbx.maxIterations = reference["maxIterations"];
    config.vbx.convergenceTolerance = reference["tolerance"];
    const VBxClustering vbx(config, reference["psi"].get<std::vector<double>>());
    const auto output = vbx.cluster(reference["features"].get<Rows>(), reference["labels"].get<Labels>());
    const auto gamma = reference["gamma"].get<Rows>();
    const auto pi = reference["pi"].get<std::vector<double>>();
    const auto elbos = reference["elbos"].get<std::vector<double>>();
    ASSERT_EQ(output.numClusters, 3);
    ASSERT_EQ(output.gamma.size(), gamma.size());
    for (size_t t = 0; t < gamma.size(); ++t) {
        for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(output.gamma[t][k], gamma[t][k], 1e-5) << t << "," << k;
    }
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(output.pi[k], pi[k], 1e-5);
    ASSERT_EQ(output.elbos.size(), elbos.size());
    for (size_t i = 0; i < elbos.size(); ++i) EXPECT_NEAR(output.elbos[i], elbos[i], 1e-6 * std::abs(elbos[i]));
    ASSERT_EQ(output.hardClusters.size(), 1u);
    for (size_t t = 0; t < gamma.size(); ++t) {
        const auto best = std::max_element(gamma[t].begin(), gamma[t].end()) - gamma[t].begin();
        EXPECT_EQ(output.hardClusters[0][t], best);
    }
}

TEST(VBxClusteringTest, EmptyAndDegenerateInputs) {
    const VBxClustering vbx(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(2, 1.0));
    for (const Rows& features : {Rows{}, Rows{{}, {}}}) {
        const auto output = vbx.cluster(features, Labels{0, 0});
        EXPECT_EQ(output.numClusters, 0);
        EXPECT_TRUE(output.gamma.empty() && output.pi.empty() && output.elbos.empty() && output.hardClusters.empty());
    }
    // One warm-start cluster: every responsibility 1, and the second ELBO repeats the first.
    const auto single = vbx.cluster({{1, 2}, {2, 1}, {0, 1}}, Labels{0, 0, 0});
    EXPECT_EQ(single.numClusters, 1);
    EXPECT_EQ(single.pi, std::vector<double>{1.0});
    EXPECT_EQ(single.hardClusters[0], (Labels{0, 0, 0}));
    EXPECT_EQ(single.elbos.size(), 2u);
    // A psi of the wrong length falls back to ones; labels [0, 5, 5] clamp 5 to column 1.
    const VBxClustering mismatched(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(1, 9.0));
    const VBxClustering identity(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(2, 1.0));
    const Rows features{{3, 0}, {0, 3}, {0, 3.1}};
    const auto a = mismatched.cluster(features, Labels{0, 5, 5});
    const auto b = identity.cluster(features, Labels{0, 5, 5});
    EXPECT_EQ(a.gamma, b.gamma);
    EXPECT_EQ(a.numClusters, 2);
    EXPECT_EQ(identity.cluster(features, Labels{0, 1, 1}).gamma, b.gamma);
}

TEST(VBxClusteringTest, IterationLimitSmoothingAndRangeChecks) {
    // maxIterations 1 gives one ELBO; the one-hot warm start is smoothed with factor 7 first.
    const auto result = VBxClustering::runIterations({0, 0}, 2, 1, {1.0}, {1, 0, 0, 1}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    EXPECT_NEAR(result.gamma[0], 0.9990889, 1e-7);
    EXPECT_NEAR(result.gamma[1], 0.0009111, 1e-7);
    EXPECT_TRUE(result.elbos.empty());
    EXPECT_EQ(VBxClustering::runIterations({0, 1}, 2, 1, {1.0}, {1, 0, 0, 1}, 2, 1, 1e-4, 0.07, 0.8, 7.0).elbos.size(), 1u);
    // Fewer labels than frames: the unlabelled rows start uniform.
    const auto uniform = VBxClustering::runIterations({0, 1, 2}, 3, 1, {1.0}, {1, 0, 0, 0, 0, 0}, 2, 0, 1e-4, 0.07, 0.8, 7.0);
    EXPECT_DOUBLE_EQ(uniform.gamma[4], 0.5);
    try {
        VBxClustering::runIterations({}, int64_t{1} << 32, 1, {1.0}, {}, 1, 1, 1e-4, 0.07, 0.8, 7.0);
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: VBx frame count exceeds supported range");
    }
}

TEST(VBxClusteringTest, SpeakerCountOutsideBoundsIsReclusteredWithKMeans) {
    const VBxClustering vbx(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(2, 1.0));
    const Rows features{{5, 0}, {5, 0.1}, {0, 5}, {0, 5.1}, {-5, 0}, {-5, 0.1}};
    const Labels labels{0, 0, 1, 1, 2, 2};
    SpeakerCountConstraints bounds;
    bounds.minSpeakers = 1;
    bounds.maxSpeakers = 2;
    const auto adjusted = vbx.cluster(features, features, labels, bounds);
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 3);
    EXPECT_EQ(adjusted.numClusters, 2);
    EXPECT_EQ(adjusted.centroids.size(), 2u);
    EXPECT_EQ(adjusted.pi.size(), 3u);  // still the VBx run's
    bounds.maxSpeakers = 3;
    const auto kept = vbx.cluster(features, features, labels, bounds);
    EXPECT_FALSE(kept.wasAdjusted);
    EXPECT_TRUE(kept.centroids.empty());
    bounds.minSpeakers = bounds.maxSpeakers = 4;
    EXPECT_EQ(vbx.cluster(features, features, labels, bounds).numClusters, 4);
}

}  // namespace
}  // namespace sonaric
