#include "Sonaric/OfflineDiarizer/OfflineReconstruction.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

using Weights = std::vector<std::vector<float>>;

SegmentationOutput oneChunk(const Weights& weights, double frameDuration, int64_t speakers = 1) {
    SegmentationOutput output;
    output.speakerWeights = {weights};
    output.numChunks = 1;
    output.numFrames = static_cast<int64_t>(weights.size());
    output.numSpeakers = speakers;
    output.chunkOffsets = {0.0};
    output.frameDuration = frameDuration;
    return output;
}

Weights activeFrames(size_t frames, size_t from, size_t to) {
    Weights weights(frames, std::vector<float>{0.0f});
    for (size_t i = from; i < to; ++i) weights[i][0] = 1.0f;
    return weights;
}

TimedSpeakerSegment segment(const char* id, float start, float end, float quality = 1.0f) {
    return TimedSpeakerSegment(id, {}, start, end, quality);
}

TEST(OfflineReconstructionTest, OneSpeakerThroughoutGivesOneSegmentWithItsCentroid) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    const auto segments = reconstruction.reconstruct(oneChunk(activeFrames(100, 0, 100), 0.016875), {{0}}, {{0.5, 0.25}});
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].speakerId, "S1");
    EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 1.6875f);
    EXPECT_FLOAT_EQ(segments[0].qualityScore, 1.0f);
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.5f, 0.25f}));
    // Half a second is below the default minimum of one second.
    EXPECT_TRUE(reconstruction.reconstruct(oneChunk(activeFrames(100, 0, 30), 0.016875), {{0}}, {{1.0}}).empty());
    // Nothing that describes a frame gives nothing.
    EXPECT_TRUE(reconstruction.reconstruct(oneChunk({}, 0.1), {{0}}, {{1.0}}).empty());
    EXPECT_TRUE(reconstruction.reconstruct(oneChunk(activeFrames(10, 0, 10), 0.0), {{0}}, {{1.0}}).empty());
}

TEST(OfflineReconstructionTest, RunsSplitAtSilenceAndJoinAcrossShortGaps) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.minSegmentDurationSeconds = 0;
    const OfflineReconstruction reconstruction(config);
    // Active in frames 10..19 and again from 25 (frame 0.1 s): the gap 0.5 s stays.
    auto weights = activeFrames(40, 10, 20);
    for (size_t i = 25; i < 40; ++i) weights[i][0] = 1.0f;
    const auto split = reconstruction.reconstruct(oneChunk(weights, 0.1), {{0}}, {{1.0}});
    ASSERT_EQ(split.size(), 2u);
    EXPECT_FLOAT_EQ(split[0].endTimeSeconds, 2.0f);
    EXPECT_FLOAT_EQ(split[1].startTimeSeconds, 2.5f);

    const auto joined = reconstruction.mergeGaps({segment("S1", 0, 1, 1.0f), segment("S1", 1.05f, 4, 0.5f)}, 0.1);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_FLOAT_EQ(joined[0].endTimeSeconds, 4.0f);
    EXPECT_NEAR(joined[0].qualityScore, (1.0 * 1.0 + 2.95 * 0.5) / 3.95, 1e-5);
    EXPECT_EQ(reconstruction.mergeGaps({segment("S1", 0, 1), segment("S1", 1.2f, 4)}, 0.1).size(), 2u);
    // Only neighbours in start order join.
    EXPECT_EQ(reconstruction.mergeGaps({segment("S1", 0, 1), segment("S2", 0.5f, 2), segment("S1", 1.01f, 3)}, 0.1).size(),
              3u);
}

TEST(OfflineReconstructionTest, OverlapAveragingSpeakerCountAndRanking) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.minSegmentDurationSeconds = 0;
    config.embedding.excludeOverlap = false;
    const OfflineReconstruction reconstruction(config);
    // Two chunks at the same offset cover each frame twice: weights 0.8 and 0.6 of cluster 0
    // give the averaged quality 0.7.
    SegmentationOutput overlap;
    overlap.speakerWeights = {Weights(10, {0.8f}), Weights(10, {0.6f})};
    overlap.numChunks = 2;
    overlap.numFrames = 10;
    overlap.numSpeakers = 1;
    overlap.chunkOffsets = {0.0, 0.0};
    overlap.frameDuration = 0.1;
    const auto averaged = reconstruction.reconstruct(overlap, {{0}, {0}}, {{1.0}});
    ASSERT_EQ(averaged.size(), 1u);
    EXPECT_NEAR(averaged[0].qualityScore, 0.7f, 1e-6);

    // Weight sum 3.0 over one covering frame of three speakers: count 3 capped by 2 centroids.
    // Clusters 0 and 1 take the frames; cluster 1 only via the lowest-index tie rule when its sum is 0.
    const auto capped = reconstruction.reconstruct(oneChunk(Weights(10, {1.0f, 1.0f, 1.0f}), 0.1, 3), {{0, 1, 0}},
                                                   {{1.0}, {2.0}});
    EXPECT_EQ(capped.size(), 2u);
    // Weight sum 2 in one chunk, only cluster 1 active (clusters 0, 1, 2): clusters 1 and 0 are kept.
    const auto tie = reconstruction.reconstruct(oneChunk(Weights(10, {1.0f, 1.0f, 0.0f}), 0.1, 3), {{1, 1, -2}},
                                                {{1.0}, {2.0}, {3.0}});
    ASSERT_EQ(tie.size(), 2u);
    EXPECT_EQ(tie[0].speakerId == "S1" || tie[1].speakerId == "S1", true);
    EXPECT_EQ(tie[0].speakerId == "S2" || tie[1].speakerId == "S2", true);
    // Weight sum 2.5 rounds to 2 (halves to even): sum 5.0 over coverage 2.
    SegmentationOutput halves = overlap;
    halves.numSpeakers = 3;
    halves.speakerWeights = {Weights(10, {1.0f, 1.0f, 0.5f}), Weights(10, {1.0f, 1.0f, 0.5f})};
    EXPECT_EQ(reconstruction.reconstruct(halves, {{0, 1, 2}, {0, 1, 2}}, {{1.0}, {2.0}, {3.0}}).size(), 2u);
}

TEST(OfflineReconstructionTest, ExcludeOverlapsTrimsAndScalesQuality) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    const auto trimmed = reconstruction.excludeOverlaps({segment("S1", 0, 5), segment("S2", 3, 8, 1.0f)});
    ASSERT_EQ(trimmed.size(), 2u);
    EXPECT_FLOAT_EQ(trimmed[1].startTimeSeconds, 5.0f);
    EXPECT_FLOAT_EQ(trimmed[1].qualityScore, 3.0f / 5.0f);
    EXPECT_EQ(reconstruction.excludeOverlaps({segment("S1", 0, 5), segment("S2", 3, 5.5f)}).size(), 1u);
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEmbeddings) {
    const OfflineReconstruction reconstruction(OfflineDiarizerConfig::defaultConfig());
    const auto database = reconstruction.speakerDatabase(
        {TimedSpeakerSegment("S1", {1, 2}, 0, 1, 1), TimedSpeakerSegment("S1", {3, 4}, 2, 3, 1)});
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 3}));
}

}  // namespace
}  // namespace sonaric
