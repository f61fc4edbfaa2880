#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace sonaric {
namespace {

using Case = OfflineDiarizationError::Case;

TEST(OfflineDiarizerConfigTest, DefaultValidatesAndDerivesWindowAndStep) {
    const auto config = OfflineDiarizerConfig::defaultConfig();
    EXPECT_NO_THROW(config.validate());
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    EXPECT_FALSE(config.export_.embeddingsPath.has_value());
    auto tiny = config;
    tiny.segmentation.stepRatio = 0.000001;
    EXPECT_EQ(tiny.samplesPerStep(), 1);
    auto huge = config;
    huge.segmentation.windowDurationSeconds = 1e300;
    EXPECT_THROW(huge.samplesPerWindow(), OfflineDiarizationError);
}

TEST(OfflineDiarizerConfigTest, ValidationNamesTheFirstBrokenRule) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::function<void(OfflineDiarizerConfig&)> change;
        Case errorCase;
        const char* description;  // empty: passes
    };
    const Row rows[] = {
        {[](auto& c) { c.clustering.threshold = std::sqrt(2.0); }, Case::invalidConfiguration, ""},
        {[](auto& c) { c.clustering.threshold = 0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
        {[](auto& c) { c.clustering.threshold = 1.5; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 1.5"},
        {[nan](auto& c) { c.clustering.threshold = nan; }, Case::invalidConfiguration,
         "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got nan"},
        {[](auto& c) { c.clustering.warmStartFa = 0; }, Case::invalidConfiguration,
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {[](auto& c) { c.segmentation.windowDurationSeconds = -1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got -1.0"},
        {[](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
         "Invalid configuration: sampleRate must be positive"},
        // Windows up to what the models take pass; a longer one (1e10 s would otherwise try to
        // allocate its buffers first) is refused.
        {[](auto& c) { c.segmentation.windowDurationSeconds = 10.0; }, Case::invalidConfiguration, ""},
        {[](auto& c) { c.segmentation.windowDurationSeconds = 10.0001; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation window must hold between 1 and 160000 samples (what the models take), "
         "got windowDurationSeconds 10.0001 at sampleRate 16000"},
        {[](auto& c) { c.segmentation.windowDurationSeconds = 1e10; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation window must hold between 1 and 160000 samples (what the models take), "
         "got windowDurationSeconds 1e+10 at sampleRate 16000"},
        {[](auto& c) { c.segmentation.stepRatio = 1.0; }, Case::invalidConfiguration, ""},
        {[](auto& c) { c.segmentation.stepRatio = 0.0; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {[](auto& c) { c.embedding.batchSize = 32; }, Case::invalidBatchSize, ""},
        {[](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be > 0"},
        {[](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
        {[](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
         "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {[](auto& c) { c.vbx.convergenceTolerance = 0; }, Case::invalidConfiguration,
         "Invalid configuration: convergenceTolerance must be positive"},
        {[](auto& c) { c.embedding.minSegmentDurationSeconds = -0.1; }, Case::invalidConfiguration,
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {[](auto& c) { c.postProcessing.minGapDurationSeconds = -0.1; }, Case::invalidConfiguration,
         "Invalid configuration: minGapDuration must be >= 0"},
        {[](auto& c) { c.segmentation.minDurationOn = -1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {[](auto& c) { c.segmentation.minDurationOff = -1; }, Case::invalidConfiguration,
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {[](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.5"},
        {[](auto& c) { c.segmentation.speechOffsetThreshold = 0.5f; }, Case::invalidConfiguration, ""},
        {[](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        // Only the first broken rule is reported.
        {[](auto& c) {
             c.clustering.threshold = 0;
             c.segmentation.sampleRate = 0;
         },
         Case::invalidConfiguration, "Invalid configuration: clustering.threshold must be within (0, sqrt(2)], got 0.0"},
    };
    for (const auto& row : rows) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        row.change(config);
        if (std::string(row.description).empty()) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << "expected: " << row.description;
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), row.errorCase);
            EXPECT_EQ(error.description(), row.description);
        }
    }
}

TEST(OfflineDiarizerConfigTest, SpeakerHintsReplaceEachOtherAndFlatNamesShareFields) {
    auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
    auto exact = config.withSpeakers(int64_t{3});
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers || exact.clustering.maxSpeakers);
    auto bounded = OfflineDiarizerConfig::defaultConfig().withSpeakers(int64_t{4}).withSpeakers(2, std::nullopt);
    EXPECT_EQ(bounded.clustering.minSpeakers, 2);
    EXPECT_FALSE(bounded.clustering.maxSpeakers || bounded.clustering.numSpeakers);

    config.shouldExcludeOverlaps() = false;
    EXPECT_FALSE(config.embeddingExcludeOverlap());
    EXPECT_FALSE(config.embedding.excludeOverlap);

    const auto flat = OfflineDiarizerConfig::flat(0.7, 0.1, 0.9, 5.0, 8000, 0.5, 16, false, 0.5, 0.2, 0.6f, 0.4f, 0.1,
                                                  0.2, 10, 0.001, std::string("out.json"));
    EXPECT_EQ(flat.clustering.threshold, 0.7);
    EXPECT_EQ(flat.segmentation.sampleRate, 8000);
    EXPECT_EQ(flat.segmentation.minDurationOff, 0.2);
    EXPECT_EQ(flat.vbx.maxIterations, 10);
    EXPECT_EQ(flat.export_.embeddingsPath, "out.json");
    EXPECT_FALSE(flat.clustering.numSpeakers.has_value());
}

TEST(OfflineDiarizerConfigTest, ErrorDescriptions) {
    EXPECT_EQ(OfflineDiarizationError::noSpeechDetected().description(), "No speech detected in audio");
    EXPECT_EQ(OfflineDiarizationError::modelNotLoaded("FBank").description(), "Model not loaded: FBank");
    EXPECT_EQ(OfflineDiarizationError::processingFailed("x").description(), "Processing failed: x");
    EXPECT_EQ(OfflineDiarizationError::exportFailed("y").description(), "Failed to export data: y");
}

}  // namespace
}  // namespace sonaric
