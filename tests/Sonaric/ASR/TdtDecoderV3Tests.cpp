// Greedy token-and-duration decoding with a scripted joint network: which frames the joint is
// run on, what is emitted, and what the caller's state holds afterwards.

#include "AsrTestSupport.hpp"

#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/EncoderFrameView.hpp"
#include "Sonaric/ASR/TdtDecoderV3.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numeric>

// The case table names only the fields each case sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sonaric {
namespace {

using namespace sonaric::testing;

std::vector<int> range(int from, int to, int step = 1) {
    std::vector<int> values;
    for (int v = from; v < to; v += step) values.push_back(v);
    return values;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct DecodeCase {
    std::string name;
    ScriptedJoint::Script script;
    std::function<void(TdtConfig&)> configure = [](TdtConfig&) {};
    int frames = 20, encoderLength = 20, audioFrameCount = 20;
    std::optional<int> timeJump, lastToken;
    int startAdjustment = 0;
    bool isFinal = false;
    int frameOffset = 0;
    // Expectations.
    std::vector<int> tokens, timestamps, jointFrames;
    std::optional<int> timeJumpAfter;
    std::optional<int> lastTokenAfter;
    std::optional<std::vector<int>> predictionTokens;
};

ScriptedJoint::Script everywhere(Decision decision) {
    return [decision](int, int) { return decision; };
}
ScriptedJoint::Script at(int frame, Decision decision, Decision otherwise = blank(1)) {
    return [=](int f, int) { return f == frame ? decision : otherwise; };
}

struct DecodeOutcome {
    TdtHypothesis hypothesis;
    TdtDecoderState state;
    std::shared_ptr<ScriptedJoint> joint;
    std::shared_ptr<RecordingPredictionNetwork> network = std::make_shared<RecordingPredictionNetwork>();
};

DecodeOutcome run(const DecodeCase& c, TdtDecoderState state = TdtDecoderState::makeZeroed()) {
    DecodeOutcome outcome{{}, state, std::make_shared<ScriptedJoint>(c.script)};
    outcome.state.timeJump = c.timeJump ? c.timeJump : outcome.state.timeJump;
    outcome.state.lastToken = c.lastToken ? c.lastToken : outcome.state.lastToken;
    ASRConfig config;
    c.configure(config.tdtConfig);
    TdtDecoderV3 decoder(config);
    outcome.hypothesis = decoder.decode(frameIndexedEncoderOutput(c.frames), c.encoderLength, c.audioFrameCount,
                                        *outcome.network, *outcome.joint, outcome.state, c.startAdjustment, c.isFinal,
                                        c.frameOffset);
    return outcome;
}

class DecodeTableTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTableTest, EmitsTokensVisitsFramesAndLeavesTheState) {
    const DecodeCase& c = GetParam();
    const DecodeOutcome outcome = run(c);
    const TdtHypothesis& h = outcome.hypothesis;
    EXPECT_EQ(h.ySequence, c.tokens);
    EXPECT_EQ(h.timestamps, c.timestamps);
    EXPECT_EQ(h.tokenConfidences.size(), h.ySequence.size());
    EXPECT_TRUE(h.tokenDurations.empty());
    EXPECT_EQ(outcome.joint->frames, c.jointFrames);
    EXPECT_EQ(outcome.state.timeJump, c.timeJumpAfter);
    EXPECT_EQ(outcome.state.lastToken, c.lastTokenAfter);
    if (c.predictionTokens) {
        EXPECT_EQ(outcome.network->tokens, *c.predictionTokens);
    }
    for (bool inPlace : outcome.network->backedInPlace) EXPECT_TRUE(inPlace) << "recurrent state not written in place";
}

std::vector<DecodeCase> decodeCases() {
    const Decision t100d0 = token(100, 0);
    std::vector<int> fortyTokens(40, 100);
    std::vector<int> twicePerFrame;
    for (int f = 0; f < 20; ++f) twicePerFrame.insert(twicePerFrame.end(), {f, f});
    std::vector<int> stuckFrames = concat(range(0, 20), std::vector<int>(150, 19));
    return {
        {.name = "encoderLengthOneRunsNothing", .script = everywhere(blank()), .encoderLength = 1, .timeJump = 7, .lastToken = 5,
         .timeJumpAfter = 7, .lastTokenAfter = 5, .predictionTokens = std::vector<int>{}},
        {.name = "timeJumpPastTheEnd", .script = everywhere(blank()), .timeJump = 50, .timeJumpAfter = 50},
        {.name = "timeJumpZeroSkipsTwoSeconds", .script = everywhere(blank()), .timeJump = 0, .timeJumpAfter = 0},
        {.name = "timeJumpZeroWith26Frames", .script = everywhere(blank()), .frames = 26, .encoderLength = 26, .audioFrameCount = 26,
         .timeJump = 0, .jointFrames = {25}, .timeJumpAfter = 0},
        {.name = "blankOneEverywhere", .script = everywhere(blank(1)), .jointFrames = range(0, 20), .timeJumpAfter = 0,
         .predictionTokens = std::vector<int>{8192}},
        {.name = "blankZeroEverywhere", .script = everywhere(blank(0)), .jointFrames = range(0, 20), .timeJumpAfter = 0},
        {.name = "blankThreeEverywhere", .script = everywhere(blank(3)), .jointFrames = range(0, 20, 3), .timeJumpAfter = 1},
        {.name = "tokenWithDurationTwo", .script = at(2, token(100, 2)), .tokens = {100}, .timestamps = {2},
         .jointFrames = concat({0, 1, 2}, range(4, 20)), .timeJumpAfter = 0, .lastTokenAfter = 100,
         .predictionTokens = std::vector<int>{8192, 100}},
        {.name = "tokenAtFrame17", .script = at(17, token(100, 2)), .tokens = {100}, .timestamps = {17},
         .jointFrames = concat(range(0, 18), {19}), .timeJumpAfter = 0, .lastTokenAfter = 100},
        // A token whose duration reaches past the last frame is still a token of the audio.
        {.name = "tokenAtFrame18ReachingTheEnd", .script = at(18, token(100, 2)), .tokens = {100}, .timestamps = {18},
         .jointFrames = range(0, 19), .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "tokenAtFrame18ReachingPastTheEnd", .script = at(18, token(100, 4)), .tokens = {100}, .timestamps = {18},
         .jointFrames = range(0, 19), .timeJumpAfter = 2, .lastTokenAfter = 100},
        {.name = "durationZeroTwicePerFrame", .script = at(3, t100d0), .tokens = {100, 100}, .timestamps = {3, 3},
         .jointFrames = concat({0, 1, 2, 3, 3}, range(4, 20)), .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "durationZeroWithTwoSymbolsPerStep", .script = at(3, t100d0), .configure = [](TdtConfig& t) { t.maxSymbolsPerStep = 2; },
         .tokens = {100, 100}, .timestamps = {3, 3}, .jointFrames = concat({0, 1, 2, 3, 3}, range(5, 20)), .timeJumpAfter = 0,
         .lastTokenAfter = 100},
        {.name = "durationZeroWithOneSymbolPerStep", .script = at(3, t100d0), .configure = [](TdtConfig& t) { t.maxSymbolsPerStep = 1; },
         .tokens = {100}, .timestamps = {3}, .jointFrames = range(0, 20), .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "durationZeroEverywhere", .script = everywhere(t100d0), .tokens = fortyTokens, .timestamps = twicePerFrame,
         .jointFrames = twicePerFrame, .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "blankZeroThenTokensAtTheNextFrame",
         .script = [](int f, int) { return f == 3 ? blank(0) : f == 4 ? token(100, 0) : blank(1); }, .tokens = {100, 100},
         .timestamps = {4, 4}, .jointFrames = concat({0, 1, 2, 3, 4, 4}, range(5, 20)), .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "tokenLimitEndsTheLoop", .script = everywhere(token(100, 1)), .configure = [](TdtConfig& t) { t.maxTokensPerChunk = 5; },
         .tokens = std::vector<int>(5, 100), .timestamps = range(0, 5), .jointFrames = range(0, 6), .timeJumpAfter = -14,
         .lastTokenAfter = 100},
        {.name = "forcedAdvanceStaysOnTheLastFrame", .script = at(19, t100d0), .configure = [](TdtConfig& t) { t.maxSymbolsPerStep = 1; },
         .tokens = std::vector<int>(150, 100), .timestamps = std::vector<int>(150, 19), .jointFrames = stuckFrames,
         .timeJumpAfter = -1, .lastTokenAfter = 100},
        {.name = "startFromAdjustment", .script = everywhere(blank()), .startAdjustment = 3, .jointFrames = range(3, 20), .timeJumpAfter = 0},
        {.name = "timeJumpZeroSkips25Of40", .script = everywhere(blank()), .frames = 40, .encoderLength = 40, .audioFrameCount = 40,
         .timeJump = 0, .jointFrames = range(25, 40), .timeJumpAfter = 0},
        {.name = "timeJumpZeroWithAdjustment", .script = everywhere(blank()), .timeJump = 0, .startAdjustment = 2,
         .jointFrames = range(2, 20), .timeJumpAfter = 0},
        {.name = "timeJumpPlusNegativeAdjustment", .script = everywhere(blank()), .timeJump = 2, .startAdjustment = -1,
         .jointFrames = range(1, 20), .timeJumpAfter = 0},
        {.name = "negativeTimeJumpStartsAtZero", .script = everywhere(blank()), .timeJump = -5, .jointFrames = range(0, 20), .timeJumpAfter = 0},
        {.name = "fewerAudioFramesThanEncoderFrames", .script = everywhere(blank()), .audioFrameCount = 12, .jointFrames = range(0, 12),
         .timeJumpAfter = 0},
        {.name = "fewerEncoderFramesThanAudioFrames", .script = everywhere(blank()), .encoderLength = 12, .jointFrames = range(0, 12),
         .timeJumpAfter = 0},
        {.name = "frameOffsetAddsToTimestamps", .script = at(2, token(100, 1)), .frameOffset = 100, .tokens = {100}, .timestamps = {102},
         .jointFrames = range(0, 20), .timeJumpAfter = 0, .lastTokenAfter = 100},
        {.name = "finalFlushOfBlanks", .script = everywhere(blank(1)), .isFinal = true, .jointFrames = concat(range(0, 20), {19, 19, 18, 19, 19})},
        {.name = "finalFlushWithFewerAudioFrames", .script = everywhere(blank(1)), .audioFrameCount = 15, .isFinal = true,
         .jointFrames = concat(range(0, 15), {15, 14, 13, 15, 14})},
        {.name = "finalFlushEmitsAtTheLastFrame", .script = [](int, int call) { return call < 20 ? blank(1) : token(100, 0); },
         .isFinal = true, .tokens = std::vector<int>(10, 100), .timestamps = std::vector<int>(10, 19),
         .jointFrames = concat(range(0, 20), {19, 19, 18, 19, 19, 18, 19, 19, 18, 19}), .lastTokenAfter = 100},
        {.name = "finalFlushAfterTheTokenLimit", .script = everywhere(token(100, 1)), .configure = [](TdtConfig& t) { t.maxTokensPerChunk = 3; },
         .isFinal = true, .tokens = std::vector<int>(13, 100), .timestamps = concat(range(0, 3), range(4, 14)),
         .jointFrames = concat(range(0, 4), {4, 19, 18, 7, 19, 18, 10, 19, 18, 13}), .lastTokenAfter = 100},
        {.name = "noFlushWithoutSymbolsPerStep", .script = everywhere(blank(1)), .configure = [](TdtConfig& t) { t.maxSymbolsPerStep = 0; },
         .isFinal = true, .jointFrames = range(0, 20)},
        {.name = "flushStopsAtTheBlankLimit", .script = everywhere(blank(1)), .configure = [](TdtConfig& t) { t.consecutiveBlankLimit = 2; },
         .isFinal = true, .jointFrames = concat(range(0, 20), {19, 19})},
        {.name = "lastTokenWithoutProjectionRerunsTheNetwork", .script = everywhere(blank(1)), .lastToken = 100, .isFinal = true,
         .jointFrames = concat(range(0, 20), {19, 19, 18, 19, 19}), .lastTokenAfter = 100,
         .predictionTokens = std::vector<int>(6, 100)},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTableTest, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return info.param.name; });

TEST(TdtDecoderV3Test, PrimingZeroesTheStateInPlaceAndRunsTheBlankFirst) {
    TdtDecoderState state = TdtDecoderState::makeZeroed();
    const auto hidden = state.hiddenState;
    hidden->fill(7.0);
    const DecodeOutcome outcome = run({.script = at(2, token(100, 1))}, state);
    EXPECT_EQ(outcome.network->tokens, (std::vector<int>{8192, 100}));
    EXPECT_EQ(outcome.state.hiddenState, hidden);  // the caller's buffers are kept...
    EXPECT_EQ((*hidden)[0], 2.0);                  // ...zeroed, then advanced by two runs
    // The joint saw the blank's projection until the token, then the token's.
    EXPECT_FLOAT_EQ(outcome.joint->decoderStepValues.front(), 8192.5f);
    EXPECT_FLOAT_EQ(outcome.joint->decoderStepValues.back(), 100.5f);
    EXPECT_FLOAT_EQ(outcome.hypothesis.score, 0.9f);
}

TEST(TdtDecoderV3Test, ConfidencesAreClampedProbabilities) {
    const float probabilities[] = {1.5f, -0.2f, std::nanf(""), INFINITY, 0.25f};
    const DecodeOutcome outcome = run({.script = [&](int f, int) { return f < 5 ? token(100 + f, 1, probabilities[f]) : blank(); }});
    EXPECT_EQ(outcome.hypothesis.tokenConfidences, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f, 0.25f}));
    EXPECT_FLOAT_EQ(outcome.hypothesis.score, 1.25f);
}

TEST(TdtDecoderV3Test, SentenceFinalTokenDropsTheCachedProjection) {
    for (const int last : {7952, 300}) {
        TdtDecoderState state = TdtDecoderState::makeZeroed();
        state.lastToken = 5;
        auto cached = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 640, 1}, coreml::MLMultiArrayDataType::float32);
        state.predictorOutput = cached;
        const DecodeOutcome outcome = run({.script = at(2, token(last, 1))}, state);
        EXPECT_EQ(outcome.state.lastToken, last);
        EXPECT_EQ(outcome.state.predictorOutput, last == 7952 ? nullptr : cached) << last;
    }
}

TEST(TdtDecoderV3Test, AcceptsATimeMajorProjection) {
    auto joint = std::make_shared<ScriptedJoint>(at(1, token(100, 1)));
    RecordingPredictionNetwork network;
    network.projectionShape = {1, 1, 640};
    TdtDecoderState state = TdtDecoderState::makeZeroed();
    const auto h = TdtDecoderV3(ASRConfig{}).decode(frameIndexedEncoderOutput(20, true), 20, 20, network, *joint, state, 0, false, 0);
    EXPECT_EQ(h.ySequence, std::vector<int>{100});
    EXPECT_FLOAT_EQ(joint->decoderStepValues.back(), 100.5f);
}

TEST(TdtDecoderV3Test, MalformedModelOutputsFailWithTheirText) {
    struct Case {
        std::string expected;
        std::function<void(ScriptedJoint&, RecordingPredictionNetwork&)> arrange;
        int frames = 20;
        std::optional<int> timeJump;
        int startAdjustment = 0;
    };
    const std::vector<Case> cases{
        {"Duration bin index out of range: 5", [](ScriptedJoint& j, auto&) { j.script = everywhere(token(1, 5)); }},
        {"Duration bin index out of range: -1", [](ScriptedJoint& j, auto&) { j.script = everywhere(blank(-1)); }},
        {"Joint decision output missing token_id", [](ScriptedJoint& j, auto&) { j.omitOutput = "token_id"; }},
        {"Joint decision output missing token_prob", [](ScriptedJoint& j, auto&) { j.omitOutput = "token_prob"; }},
        {"Joint decision output missing duration", [](ScriptedJoint& j, auto&) { j.omitOutput = "duration"; }},
        {"Joint decision returned unexpected tensor shapes", [](ScriptedJoint& j, auto&) { j.widenOutput = "duration"; }},
        {"Invalid decoder output", [](auto&, RecordingPredictionNetwork& n) { n.omitProjection = true; }},
        {"Decoder projection hidden size mismatch: [1, 512, 1]", [](auto&, RecordingPredictionNetwork& n) { n.projectionShape = {1, 512, 1}; }},
        {"Decoder projection time axis must be 1: [1, 640, 2]", [](auto&, RecordingPredictionNetwork& n) { n.projectionShape = {1, 640, 2}; }},
        {"Invalid decoder projection rank: [640]", [](auto&, RecordingPredictionNetwork& n) { n.projectionShape = {640}; }},
        {"Unsupported decoder batch dimension: 2", [](auto&, RecordingPredictionNetwork& n) { n.projectionShape = {2, 640, 1}; }},
        {"Unsupported decoder projection type: Float16",
         [](auto&, RecordingPredictionNetwork& n) { n.projectionType = coreml::MLMultiArrayDataType::float16; }},
        {"Encoder frame index out of range: 10", [](auto&, auto&) {}, 10},
        {"Encoder frame index out of range: -2", [](auto&, auto&) {}, 20, std::nullopt, -2},
    };
    for (const Case& c : cases) {
        ScriptedJoint joint(everywhere(blank(1)));
        RecordingPredictionNetwork network;
        c.arrange(joint, network);
        TdtDecoderState state = TdtDecoderState::makeZeroed();
        state.timeJump = c.timeJump;
        try {
            TdtDecoderV3(ASRConfig{}).decode(frameIndexedEncoderOutput(c.frames), 20, 20, network, joint, state, c.startAdjustment,
                                             false, 0);
            ADD_FAILURE() << "no error for " << c.expected;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::processingFailed);
            EXPECT_EQ(e.text(), c.expected);
        }
    }
}

TEST(EncoderFrameViewTest, ReadsEitherLayoutThroughItsStrides) {
    const EncoderFrameView timeMajor(frameIndexedEncoderOutput(188, true), 188);
    EXPECT_EQ(std::tie(timeMajor.timeAxis, timeMajor.hiddenAxis, timeMajor.timeStride, timeMajor.hiddenStride),
              std::make_tuple(1, 2, std::int64_t{1024}, std::int64_t{1}));
    const EncoderFrameView featureMajor(frameIndexedEncoderOutput(188), 500);
    EXPECT_EQ(std::tie(featureMajor.timeStride, featureMajor.hiddenStride, featureMajor.count),
              std::make_tuple(std::int64_t{1}, std::int64_t{188}, std::int64_t{188}));

    // A frame reversed in time through a negative stride, copied into every 16th float.
    std::vector<float> storage(3 * 1024);
    for (int f = 0; f < 3; ++f) {
        for (int k = 0; k < 1024; ++k) storage[static_cast<std::size_t>(f * 1024 + k)] = static_cast<float>(f * 10000 + k);
    }
    auto reversed = std::make_shared<coreml::MLMultiArray>(storage.data() + 2 * 1024, std::vector<std::int64_t>{1, 3, 1024},
                                                           coreml::MLMultiArrayDataType::float32, std::vector<std::int64_t>{3072, -1024, 1});
    const EncoderFrameView view(reversed, 3);
    std::vector<float> destination(1024 * 16, -1.0f);
    view.copyFrame(0, destination.data(), 16);
    EXPECT_EQ(destination[0], 20000.0f);
    EXPECT_EQ(destination[16 * 1023], 21023.0f);
    EXPECT_EQ(destination[1], -1.0f);
}

TEST(EncoderFrameViewTest, RejectsOutputsItCannotRead) {
    using Shape = std::vector<std::int64_t>;
    const std::vector<std::tuple<Shape, coreml::MLMultiArrayDataType, std::int64_t, std::string>> cases{
        {{1, 1024}, coreml::MLMultiArrayDataType::float32, 5, "Invalid encoder output shape: [1, 1024]"},
        {{2, 1024, 10}, coreml::MLMultiArrayDataType::float32, 5, "Unsupported batch dimension: 2"},
        {{1, 512, 10}, coreml::MLMultiArrayDataType::float32, 5, "Encoder hidden size mismatch: [1, 512, 10]"},
        {{1, 1024, 10}, coreml::MLMultiArrayDataType::float32, 0, "Encoder output has no frames"},
        {{1, 1024, 10}, coreml::MLMultiArrayDataType::float16, 5, "Unsupported encoder output type: Float16"},
    };
    for (const auto& [shape, type, valid, expected] : cases) {
        try {
            EncoderFrameView(std::make_shared<coreml::MLMultiArray>(shape, type), valid);
            ADD_FAILURE() << expected;
        } catch (const ASRError& e) {
            EXPECT_EQ(e.text(), expected);
        }
    }
    const EncoderFrameView view(frameIndexedEncoderOutput(30), 20);
    std::vector<float> destination(1024);
    EXPECT_THROW(view.copyFrame(20, destination.data(), 1), ASRError);
}

TEST(TdtDecoderStateTest, CopiesShareTheirArraysAndResetKeepsThem) {
    TdtDecoderState state = TdtDecoderState::makeZeroed();
    TdtDecoderState copy = state;
    copy.hiddenState->fill(3.0);
    EXPECT_EQ((*state.hiddenState)[100], 3.0);

    state.lastToken = 4;
    state.timeJump = 2;
    state.predictorOutput = state.cellState;
    const auto hidden = state.hiddenState;
    state.reset();
    EXPECT_EQ(state.hiddenState, hidden);
    EXPECT_EQ((*hidden)[100], 0.0);
    EXPECT_FALSE(state.lastToken || state.timeJump || state.predictorOutput);

    // An output without "c_out" replaces the hidden state only.
    auto newHidden = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{2, 1, 640}, coreml::MLMultiArrayDataType::float32);
    const auto cell = state.cellState;
    state.update(coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"h_out", newHidden}}));
    EXPECT_EQ(state.hiddenState, newHidden);
    EXPECT_EQ(state.cellState, cell);
}

}  // namespace
}  // namespace sonaric
