// Streaming speech events: hysteresis over one chunk at a time with the default settings
// (onset 0.85, offset 0.70, padding 1600 samples, minimum silence 12000 samples).

#include "Sonaric/VAD/SpeechEventDetector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace sonaric {
namespace {

using Kind = VadStreamEvent::Kind;

struct Step {
    std::size_t chunk;
    VadStreamEvent event;
};

// Feeds one 4096-sample chunk per probability; returns the events with the chunk that reported them.
std::vector<Step> eventsOf(const std::vector<float>& probabilities, VadStreamState* finalState = nullptr,
                           std::int64_t places = 3) {
    VadStreamState state{VadState::initial(), false, std::nullopt, 0};
    std::vector<Step> steps;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        VadResult chunkResult{probabilities[i], false, 0, VadState::initial()};
        chunkResult.outputState.context.assign(64, static_cast<float>(i));
        const auto result = SpeechEventDetector::step(state, chunkResult, 4096, VadSegmentationConfig::defaults(),
                                                      {0.85f, 0.70f}, true, places);
        EXPECT_EQ(result.probability, probabilities[i]);
        EXPECT_EQ(result.state.modelState, chunkResult.outputState);
        EXPECT_EQ(result.state.processedSamples, static_cast<std::int64_t>(4096 * (i + 1)));
        if (result.event) steps.push_back({i, *result.event});
        state = result.state;
    }
    if (finalState) *finalState = state;
    return steps;
}

TEST(SpeechEventDetectorTest, SpeechStartIsMovedBackByThePadding) {
    auto steps = eventsOf({0.9f});
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].event, (VadStreamEvent{Kind::speechStart, 0, 0.0}));  // not −1600

    steps = eventsOf({0.1f, 0.1f, 0.1f, 0.9f});
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].event.sampleIndex, 10688);
    EXPECT_DOUBLE_EQ(*steps[0].event.time, 0.668);
    EXPECT_DOUBLE_EQ(*eventsOf({0.1f, 0.1f, 0.1f, 0.9f}, nullptr, 1)[0].event.time, 0.7);
}

TEST(SpeechEventDetectorTest, SpeechEndsAfterTheMinimumSilence) {
    VadStreamState state;
    // The silence measures 0, 4096, 8192 and 12288 samples over the four silent chunks.
    const auto steps = eventsOf({0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, &state);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].chunk, 5u);
    EXPECT_EQ(steps[1].event, (VadStreamEvent{Kind::speechEnd, 9792, 0.612}));
    EXPECT_FALSE(state.triggered);
    EXPECT_FALSE(state.tempEndSample);
}

TEST(SpeechEventDetectorTest, SilenceRunsThroughTheHysteresisBandAndIsCancelledByOnset) {
    VadStreamState state;
    // 0.8 lies between the thresholds: the silence from 12288 keeps running.
    auto steps = eventsOf({0.9f, 0.9f, 0.1f, 0.8f, 0.1f, 0.1f}, &state);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].event, (VadStreamEvent{Kind::speechEnd, 9792, 0.612}));

    eventsOf({0.9f, 0.9f, 0.1f, 0.8f}, &state);
    EXPECT_TRUE(state.triggered);
    EXPECT_EQ(state.tempEndSample, 12288);

    // 0.9 cancels it; the next silence is measured from its own first chunk.
    steps = eventsOf({0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, &state);
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_EQ(state.tempEndSample, 20480);
    steps = eventsOf({0.9f, 0.9f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f});
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].event.sampleIndex, 20480 + 1600 - 4096);
}

TEST(SpeechEventDetectorTest, EventsAlternate) {
    // No end while not triggered, no second start while triggered.
    const auto steps = eventsOf({0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.95f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f});
    std::vector<Kind> kinds;
    for (const auto& s : steps) kinds.push_back(s.event.kind);
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::speechStart, Kind::speechEnd, Kind::speechStart}));
}

TEST(SpeechEventDetectorTest, TimesOnlyWhenAskedAndWithSanePlaces) {
    VadStreamState state{VadState::initial(), false, std::nullopt, 12288};
    const VadResult speech{0.9f, true, 0, VadState::initial()};
    const auto plain = SpeechEventDetector::step(state, speech, 4096, {}, {0.85f, 0.70f}, false, 3);
    ASSERT_TRUE(plain.event);
    EXPECT_FALSE(plain.event->time);
    // Rounded halves away from zero; places outside 0..15 are clamped instead of overflowing.
    EXPECT_DOUBLE_EQ(SpeechEventDetector::eventTime(10688, 2), 0.67);
    EXPECT_DOUBLE_EQ(SpeechEventDetector::eventTime(24000, 0), 2.0);  // 1.5 s
    EXPECT_DOUBLE_EQ(SpeechEventDetector::eventTime(10688, -4), 1.0);
    EXPECT_DOUBLE_EQ(SpeechEventDetector::eventTime(10688, 400), 0.668);
}

}  // namespace
}  // namespace sonaric
