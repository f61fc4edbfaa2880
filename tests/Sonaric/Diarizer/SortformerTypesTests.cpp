#include "Sonaric/Diarizer/SortformerChunkResult.hpp"
#include "Sonaric/Diarizer/SortformerConfig.hpp"
#include "Sonaric/Diarizer/SortformerError.hpp"
#include "Sonaric/Diarizer/SortformerFeatureLoader.hpp"
#include "Sonaric/Diarizer/SortformerPostProcessingConfig.hpp"
#include "Sonaric/Diarizer/SortformerStreamingState.hpp"
#include "Sonaric/Diarizer/StreamingUpdateResult.hpp"
#include "Sonaric/Features/NeMoMelSpectrogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using sonaric::SortformerConfig;

std::vector<float> noise(std::size_t samples) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 0.1f);
    std::vector<float> audio(samples);
    for (auto& v : audio) v = dist(rng);
    return audio;
}

TEST(SortformerConfigTest, PresetsHaveTheirWindowsAndModelsTellThemApart) {
    EXPECT_EQ(SortformerConfig::defaults().inputMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::nvidiaLowLatency().inputMelFrames(), 112);
    EXPECT_EQ(SortformerConfig::nvidiaHighLatency().inputMelFrames(), 3048);
    EXPECT_EQ(SortformerConfig::defaults().chunkMelFrames(), 48);
    EXPECT_FLOAT_EQ(SortformerConfig::defaults().frameDurationSeconds(), 0.08f);
    EXPECT_FALSE(SortformerConfig::defaults().isCompatible(SortformerConfig::nvidiaLowLatency()));
    auto shifted = SortformerConfig::defaults();
    shifted.chunkLen = 5;
    shifted.chunkRightContext = 8;
    EXPECT_TRUE(shifted.isCompatible(SortformerConfig::defaults()));
}

TEST(SortformerConfigTest, ClampingInitializerMakesTheGeometryConsistent) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period, silence;
        int wantChunkLen, wantSpkcacheLen, wantPeriod;
    };
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},    // chunkLen 0 -> 1
        {-4, 40, 188, 31, 3, 1, 188, 31},   // negative too
        {6, 40, 10, 31, 3, 6, 16, 31},      // cache holds (silence + 1) per speaker
        {6, 40, 188, 500, 3, 6, 188, 46},   // period at most fifoLen + chunkLen
        {6, 40, 188, 2, 3, 6, 188, 6},      // period at least chunkLen
    };
    for (const auto& c : cases) {
        const auto config = SortformerConfig::clamped(c.chunkLen, 1, 7, c.fifoLen, c.spkcacheLen, c.period, c.silence);
        EXPECT_EQ(config.chunkLen, c.wantChunkLen);
        EXPECT_EQ(config.spkcacheLen, c.wantSpkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.wantPeriod);
        EXPECT_FLOAT_EQ(config.silenceThreshold, 0.2f);
    }
    // Negative contexts and FIFO lengths would make negative array extents.
    const auto negative = SortformerConfig::clamped(6, -1, -7, -40, 188, 31, 3);
    EXPECT_EQ(negative.chunkLeftContext, 0);
    EXPECT_EQ(negative.chunkRightContext, 0);
    EXPECT_EQ(negative.fifoLen, 0);
    EXPECT_EQ(negative.spkcacheUpdatePeriod, 6);
}

TEST(SortformerPostProcessingConfigTest, SecondsRoundToFramesAwayFromZero) {
    auto config = sonaric::SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, 0.12f, 0.12f, 0.12f, 0.12f);
    EXPECT_EQ(config.onsetPadFrames, 2);
    EXPECT_EQ(config.offsetPadFrames, 2);
    EXPECT_EQ(config.minFramesOn, 2);
    EXPECT_EQ(config.minFramesOff, 2);
    config.setOnsetPadSeconds(0.2f);
    EXPECT_EQ(config.onsetPadFrames, 3);
    EXPECT_FLOAT_EQ(config.onsetPadSeconds(), 3 * 0.08f);
    EXPECT_FALSE(sonaric::SortformerPostProcessingConfig::defaults().maxStoredFrames.has_value());
}

TEST(SortformerResultsTest, GettersAnswerZeroOutsideTheResult) {
    sonaric::SortformerChunkResult result;
    result.startFrame = 10;
    result.frameCount = 2;
    result.speakerPredictions = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    result.tentativeFrameCount = 1;
    result.tentativePredictions = {0.9f, 0.8f, 0.7f, 0.6f};
    EXPECT_EQ(result.tentativeStartFrame(), 12);
    EXPECT_FLOAT_EQ(result.getSpeakerPrediction(3, 1), 0.8f);
    EXPECT_EQ(result.getSpeakerPrediction(0, 2), 0.0f);
    EXPECT_EQ(result.getSpeakerPrediction(4, 0), 0.0f);
    EXPECT_EQ(result.getSpeakerPrediction(-1, 0), 0.0f);
    EXPECT_EQ(result.getSpeakerPrediction(0, -1), 0.0f);
    EXPECT_FLOAT_EQ(result.getTentativePrediction(1, 0), 0.8f);
    EXPECT_EQ(result.getTentativePrediction(1, 1), 0.0f);

    sonaric::StreamingUpdateResult update{std::vector<float>(24, 0.5f), std::vector<float>(28, 0.5f), 4};
    EXPECT_EQ(update.confirmedFrameCount(), 6);
    EXPECT_EQ(update.tentativeFrameCount(), 7);
}

TEST(SortformerStreamingStateTest, StartsEmptyWithRoomAndCleanupReleasesEverything) {
    sonaric::SortformerStreamingState state(SortformerConfig::defaults());
    EXPECT_GE(state.spkcache.capacity(), static_cast<std::size_t>((188 + 31) * 512));
    EXPECT_GE(state.fifo.capacity(), static_cast<std::size_t>((40 + 6) * 512));
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_FALSE(state.spkcachePreds || state.fifoPreds);
    state.fifoLength = 3;
    state.fifoPreds = std::vector<float>{1};
    state.cleanup();
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.fifoPreds);
}

TEST(SortformerFeatureLoaderTest, YieldsOnlyWindowsWithTheirFullRightContext) {
    struct Case {
        double seconds;
        std::vector<int> firstRows, rows, leftOffsets;
    };
    const Case cases[] = {
        {1.0, {}, {}, {}},
        {1.5, {0}, {104}, {0}},
        {2.0, {0, 40, 88}, {104, 112, 112}, {0, 8, 8}},
    };
    for (const auto& c : cases) {
        const auto audio = noise(static_cast<std::size_t>(c.seconds * 16000));
        sonaric::SortformerFeatureLoader loader(SortformerConfig::defaults(), audio);
        EXPECT_EQ(loader.featLength, static_cast<int>(c.seconds * 100));
        const auto whole = sonaric::NeMoMelSpectrogram().computeFlat(audio, 0.0f).mel;
        std::size_t k = 0;
        while (auto window = loader.next()) {
            ASSERT_LT(k, c.rows.size()) << c.seconds;
            EXPECT_EQ(window->chunkLength, c.rows[k]);
            EXPECT_EQ(window->leftOffset, c.leftOffsets[k]);
            EXPECT_EQ(window->rightOffset, 56);
            ASSERT_EQ(window->chunkFeatures.size(), static_cast<std::size_t>(c.rows[k]) * 128);
            const auto* first = whole.data() + static_cast<std::size_t>(c.firstRows[k]) * 128;
            EXPECT_TRUE(std::equal(window->chunkFeatures.begin(), window->chunkFeatures.end(), first));
            ++k;
        }
        EXPECT_EQ(k, c.rows.size()) << c.seconds;
        EXPECT_FALSE(loader.next());
    }
    // The high-latency window needs 30.4 s.
    sonaric::SortformerFeatureLoader longWindow(SortformerConfig::nvidiaHighLatency(), noise(16000 * 30));
    EXPECT_FALSE(longWindow.next());
    // Too short for a single mel frame.
    sonaric::SortformerFeatureLoader tiny(SortformerConfig::defaults(), noise(100));
    EXPECT_EQ(tiny.featLength, 0);
    EXPECT_EQ(tiny.featSeqLength, 1);
    EXPECT_FALSE(tiny.next());
}

TEST(SortformerErrorTest, DescriptionsNameTheFault) {
    using E = sonaric::SortformerError;
    const std::pair<E, const char*> cases[] = {
        {E::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {E::preprocessorFailed("x"), "Preprocessor failed: x"},
        {E::inferenceFailed("x"), "Inference failed: x"},
        {E::invalidState("x"), "Invalid state: x"},
        {E::configurationError("x"), "Configuration error: x"},
        {E::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {E::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {E::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {E::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.description(), text);
    EXPECT_EQ(E::inferenceFailed("Missing model outputs").text(), "Missing model outputs");
}

}  // namespace
