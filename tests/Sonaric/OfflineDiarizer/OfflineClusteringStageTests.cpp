#include "Sonaric/OfflineDiarizer/OfflineClusteringStage.hpp"

#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace sonaric {
namespace {

// Four windows of 2 s back to back, 20 frames of 0.1 s each: the first two hold speaker A in
// slot 0, the last two speaker B in slot 1; one embedding per window near A's or B's direction.
struct Recording {
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> embeddings;
};

Recording twoSpeakers() {
    Recording recording;
    auto& s = recording.segmentation;
    s.numChunks = 4;
    s.numFrames = 20;
    s.numSpeakers = 3;
    s.frameDuration = 0.1;
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (int64_t chunk = 0; chunk < 4; ++chunk) {
        const int64_t slot = chunk < 2 ? 0 : 1;
        std::vector<std::vector<float>> weights(20, std::vector<float>(3, 0.0f));
        for (auto& frame : weights) frame[static_cast<size_t>(slot)] = 1.0f;
        s.speakerWeights.push_back(weights);
        s.logProbs.emplace_back(20, std::vector<float>(8, 0.0f));
        s.chunkOffsets.push_back(2.0 * static_cast<double>(chunk));
        TimedEmbedding e;
        e.chunkIndex = chunk;
        e.speakerIndex = slot;
        e.startFrame = 0;
        e.endFrame = 19;
        e.frameWeights = std::vector<float>(20, 1.0f);
        e.startTime = 2.0 * static_cast<double>(chunk);
        e.endTime = e.startTime + 2.0;
        e.embedding256.resize(256);
        for (size_t i = 0; i < 256; ++i) {
            const bool first = i < 128;
            e.embedding256[i] = ((chunk < 2) == first ? 1.0f : 0.0f) + noise(random);
        }
        e.rho128.resize(128);
        for (size_t i = 0; i < 128; ++i) e.rho128[i] = (chunk < 2 ? 2.0 : -2.0) * (i % 2 ? 1 : -1) + noise(random);
        recording.embeddings.push_back(e);
    }
    return recording;
}

TEST(OfflineClusteringStageTest, TwoSpeakersBecomeTwoTurnsWithTheirCentroids) {
    const auto recording = twoSpeakers();
    const OfflineClusteringStage stage(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(128, 1.0));
    const auto result = stage.run(recording.segmentation, recording.embeddings);
    ASSERT_EQ(result.centroids.size(), 2u);
    EXPECT_EQ(result.assignments, (std::vector<int64_t>{0, 0, 1, 1}));
    ASSERT_EQ(result.segments.size(), 2u);
    EXPECT_EQ(result.segments[0].speakerId, "S1");
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 1e-6);
    EXPECT_NEAR(result.segments[0].endTimeSeconds, 4.0, 1e-5);
    EXPECT_EQ(result.segments[1].speakerId, "S2");
    EXPECT_NEAR(result.segments[1].startTimeSeconds, 4.0, 1e-5);
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 8.0, 1e-5);
    EXPECT_EQ(result.speakerDatabase.size(), 2u);
}

TEST(OfflineClusteringStageTest, SpeakerCountBoundsAreHonoured) {
    const auto recording = twoSpeakers();
    const auto psi = std::vector<double>(128, 1.0);
    const auto one = OfflineClusteringStage(OfflineDiarizerConfig::defaultConfig().withSpeakers(int64_t{1}), psi)
                         .run(recording.segmentation, recording.embeddings);
    EXPECT_EQ(one.centroids.size(), 1u);
    ASSERT_EQ(one.segments.size(), 1u);
    EXPECT_NEAR(one.segments[0].endTimeSeconds, 8.0, 1e-5);
    const auto three = OfflineClusteringStage(OfflineDiarizerConfig::defaultConfig().withSpeakers(3, 4), psi)
                           .run(recording.segmentation, recording.embeddings);
    EXPECT_EQ(three.centroids.size(), 3u);
}

TEST(OfflineClusteringStageTest, NoEmbeddingsNaNEmbeddingsAndExport) {
    auto recording = twoSpeakers();
    const auto psi = std::vector<double>(128, 1.0);
    try {
        OfflineClusteringStage(OfflineDiarizerConfig::defaultConfig(), psi).run(recording.segmentation, {});
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::noSpeechDetected);
    }
    // A NaN embedding is left out of clustering but still assigned (centroid 0).
    recording.embeddings[3].embedding256[7] = NAN;
    const auto result =
        OfflineClusteringStage(OfflineDiarizerConfig::defaultConfig(), psi).run(recording.segmentation, recording.embeddings);
    EXPECT_EQ(result.assignments.size(), 4u);
    EXPECT_EQ(result.assignments[3], 0);
    // The export refuses it, and the run fails with that error.
    auto config = OfflineDiarizerConfig::defaultConfig();
    const auto path = std::filesystem::temp_directory_path() / "offline-stage-export.json";
    config.export_.embeddingsPath = path.string();
    EXPECT_THROW(OfflineClusteringStage(config, psi).run(recording.segmentation, recording.embeddings),
                 OfflineDiarizationError);
    recording.embeddings[3].embedding256[7] = 0.0f;
    OfflineClusteringStage(config, psi).run(recording.segmentation, recording.embeddings);
    EXPECT_TRUE(std::filesystem::exists(path));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace sonaric
