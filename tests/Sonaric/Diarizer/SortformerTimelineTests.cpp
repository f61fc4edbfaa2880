#include "Sonaric/Diarizer/SortformerTimeline.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sonaric::SortformerChunkResult;
using sonaric::SortformerPostProcessingConfig;
using sonaric::SortformerTimeline;

/// Frame-major probabilities where speaker 0 has `track` and the others 0.
std::vector<float> speakerZero(const std::vector<float>& track) {
    std::vector<float> preds(track.size() * 4, 0.0f);
    for (std::size_t f = 0; f < track.size(); ++f) preds[f * 4] = track[f];
    return preds;
}

SortformerChunkResult chunk(int startFrame, const std::vector<float>& confirmed, const std::vector<float>& tentative = {}) {
    SortformerChunkResult result;
    result.startFrame = startFrame;
    result.speakerPredictions = speakerZero(confirmed);
    result.frameCount = static_cast<int>(confirmed.size());
    result.tentativePredictions = speakerZero(tentative);
    result.tentativeFrameCount = static_cast<int>(tentative.size());
    return result;
}

/// (start, end) of every segment of speaker 0.
std::vector<std::pair<int, int>> spans(const std::vector<sonaric::SortformerSegment>& segments) {
    std::vector<std::pair<int, int>> out;
    for (const auto& s : segments) out.emplace_back(s.startFrame, s.endFrame);
    return out;
}

using Spans = std::vector<std::pair<int, int>>;

TEST(SortformerTimelineTest, HysteresisPadsAndMinimums) {
    struct Case {
        const char* name;
        SortformerPostProcessingConfig config;
        std::vector<float> track;
        Spans finalized;
    };
    SortformerPostProcessingConfig padded;
    padded.onsetPadFrames = 3;
    SortformerPostProcessingConfig minOn;
    minOn.minFramesOn = 2;
    SortformerPostProcessingConfig thresholds;
    thresholds.onsetThreshold = 0.7f;
    thresholds.offsetThreshold = 0.3f;
    const Case cases[] = {
        {"plain", {}, {0.2f, 0.7f, 0.8f, 0.3f}, {{1, 3}}},
        {"0.5 neither starts nor ends", {}, {0.5f, 0.7f, 0.5f, 0.4f, 0.5f}, {{1, 3}}},
        {"onset pad stops at frame 0", padded, {0.1f, 0.9f, 0.9f, 0.1f}, {{0, 3}}},
        {"two frames are not more than minFramesOn", minOn, {0.1f, 0.9f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f, 0.1f}, {{4, 7}}},
        {"separate thresholds", thresholds, {0.6f, 0.8f, 0.4f, 0.2f, 0.6f}, {{1, 3}}},
    };
    for (const auto& c : cases) {
        SortformerTimeline timeline(c.config);
        auto track = c.track;
        track.insert(track.end(), 8, 0.0f);   // room beyond the final limit
        timeline.addChunk(chunk(0, track));
        EXPECT_EQ(spans(timeline.segments()[0]), c.finalized) << c.name;
        for (const auto& s : timeline.segments()[0]) EXPECT_TRUE(s.isFinalized) << c.name;
    }
}

TEST(SortformerTimelineTest, OpenTurnsContinueAcrossChunksWithTentativeSegments) {
    SortformerTimeline timeline;
    timeline.addChunk(chunk(0, {0.1f, 0.9f, 0.9f}, {0.9f, 0.2f, 0.1f}));
    EXPECT_TRUE(timeline.segments()[0].empty());
    EXPECT_EQ(spans(timeline.tentativeSegments()[0]), (Spans{{1, 4}}));
    EXPECT_FALSE(timeline.tentativeSegments()[0][0].isFinalized);
    EXPECT_EQ(timeline.numTentative(), 3);
    EXPECT_FLOAT_EQ(timeline.tentativeDuration(), 6 * 0.08f);
    // Still open in the look-ahead: the tentative turn runs to the end of the tentative frames.
    timeline.addChunk(chunk(3, {0.9f, 0.9f, 0.9f}, {0.9f, 0.9f}));
    EXPECT_EQ(spans(timeline.tentativeSegments()[0]), (Spans{{1, 8}}));
    timeline.addChunk(chunk(6, {0.9f, 0.9f, 0.1f}, {}));
    EXPECT_EQ(spans(timeline.segments()[0]), (Spans{{1, 8}}));
    EXPECT_TRUE(timeline.tentativeSegments()[0].empty());
    EXPECT_EQ(timeline.numFrames(), 9);
    EXPECT_FLOAT_EQ(timeline.probability(0, 8), 0.1f);
    EXPECT_EQ(timeline.probability(0, 9), 0.0f);
    EXPECT_EQ(timeline.probability(4, 0), 0.0f);
}

TEST(SortformerTimelineTest, ShortGapsAreBridged) {
    struct Case {
        int onset;
        Spans finalized;
    };
    SortformerPostProcessingConfig config;
    config.minFramesOff = 5;
    // The first turn ends at frame 100; a new onset within 5 frames continues it.
    for (const auto& c : {Case{104, {{50, 110}}}, Case{106, {{50, 100}, {106, 110}}}}) {
        std::vector<float> track(120, 0.0f);
        std::fill(track.begin() + 50, track.begin() + 100, 0.9f);
        std::fill(track.begin() + c.onset, track.begin() + 110, 0.9f);
        SortformerTimeline timeline(config);
        timeline.addChunk(chunk(0, track));
        EXPECT_EQ(spans(timeline.segments()[0]), c.finalized) << c.onset;
    }
    // Before any closed turn the recent one is (0, 0): an onset at frame 3 is bridged to 0.
    std::vector<float> track(20, 0.0f);
    std::fill(track.begin() + 3, track.begin() + 8, 0.9f);
    SortformerTimeline timeline(config);
    timeline.addChunk(chunk(0, track));
    EXPECT_EQ(spans(timeline.segments()[0]), (Spans{{0, 8}}));
}

TEST(SortformerTimelineTest, FinalizeKeepsTrailingTurnsOfMinimumLength) {
    SortformerPostProcessingConfig config;
    config.minFramesOn = 2;
    SortformerTimeline timeline(config);
    // Two tentative frames of an open turn: a trailing segment of exactly 2 frames.
    timeline.addChunk(chunk(0, {0.1f, 0.1f}, {0.9f, 0.9f}));
    timeline.finalize();
    EXPECT_EQ(spans(timeline.segments()[0]), (Spans{{2, 4}}));
    EXPECT_EQ(timeline.numFrames(), 4);
    EXPECT_EQ(timeline.numTentative(), 0);
    EXPECT_EQ(timeline.tentativeProbability(0, 0), 0.0f);

    // One trailing frame is shorter than minFramesOn and goes.
    SortformerTimeline single(config);
    single.addChunk(chunk(0, {0.1f, 0.1f}, {0.1f, 0.9f}));
    single.finalize();
    EXPECT_TRUE(single.segments()[0].empty());
}

TEST(SortformerTimelineTest, WholeRecordingAndTrimmedStorage) {
    std::vector<float> track(250, 0.0f);
    std::fill(track.begin() + 10, track.begin() + 20, 0.9f);
    std::fill(track.begin() + 240, track.end(), 0.8f);
    track[249] = 0.7f;
    SortformerPostProcessingConfig config;
    config.maxStoredFrames = 100;
    const auto preds = speakerZero(track);
    SortformerTimeline whole(preds, config, true);
    // The turn still open at the end becomes a final segment up to the last frame.
    EXPECT_EQ(spans(whole.segments()[0]), (Spans{{10, 20}, {240, 250}}));
    EXPECT_EQ(whole.numFrames(), 250);
    EXPECT_EQ(whole.framePredictions().size(), 400u);
    EXPECT_FLOAT_EQ(whole.duration(), 250 * 0.08f);
    // Stored rows are the stream's last 100 frames; earlier frames read as 0.
    EXPECT_FLOAT_EQ(whole.probability(0, 249), 0.7f);
    EXPECT_FLOAT_EQ(whole.probability(0, 240), 0.8f);
    EXPECT_EQ(whole.probability(0, 15), 0.0f);

    SortformerTimeline streamed(config);
    for (int start = 0; start < 250; start += 50)
        streamed.addChunk(chunk(start, std::vector<float>(track.begin() + start, track.begin() + start + 50)));
    EXPECT_EQ(streamed.numFrames(), 250);
    EXPECT_EQ(streamed.framePredictions().size(), 400u);
    EXPECT_FLOAT_EQ(streamed.probability(0, 249), 0.7f);
    streamed.reset();
    EXPECT_EQ(streamed.numFrames(), 0);
    EXPECT_TRUE(streamed.segments()[0].empty());
}

TEST(SortformerSegmentTest, TimesLabelsAndOverlap) {
    const auto segment = sonaric::SortformerSegment::fromTimes(2, 0.2f, 0.4f, true);
    EXPECT_EQ(segment.startFrame, 3);
    EXPECT_EQ(segment.endFrame, 5);
    EXPECT_EQ(segment.speakerLabel(), "Speaker 2");
    EXPECT_FLOAT_EQ(segment.duration(), 0.16f);
    sonaric::SortformerSegment touching(2, 5, 9, true);
    EXPECT_TRUE(segment.overlaps(touching));
    EXPECT_FALSE(segment.overlaps(sonaric::SortformerSegment(2, 6, 9, true)));
    EXPECT_NE(segment.id, touching.id);
    auto merged = segment;
    merged.merge(touching);
    EXPECT_EQ(merged.endFrame, 9);
    merged.extendStart(1);
    merged.extendEnd(4);
    EXPECT_EQ(merged.startFrame, 1);
    EXPECT_EQ(merged.endFrame, 9);
}

}  // namespace
