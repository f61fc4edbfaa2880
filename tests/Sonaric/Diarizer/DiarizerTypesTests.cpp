// Value types of the diarizers: stage timings and their JSON, segments, errors, the config's
// defaults, and the vector helper the speaker database normalises with.

#include "Sonaric/Diarizer/DiarizationResult.hpp"
#include "Sonaric/Diarizer/DiarizerConfig.hpp"
#include "Sonaric/Diarizer/DiarizerError.hpp"
#include "Sonaric/Diarizer/PipelineTimings.hpp"
#include "Sonaric/Support/StringUtils.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace sonaric {
namespace {

TEST(PipelineTimingsTest, TotalsPercentagesAndBottleneck) {
    const PipelineTimings t(1, 0, 2, 3, 4, 0);
    EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 9);
    EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 10);
    EXPECT_EQ(t.bottleneckStage(), "Speaker Clustering");
    const auto shares = t.stagePercentages();
    ASSERT_EQ(shares.size(), 6u);
    EXPECT_DOUBLE_EQ(shares.at("Segmentation"), 20);
    EXPECT_DOUBLE_EQ(shares.at("Post Processing"), 0);

    // All zero: nothing to share out, and the first stage stands.
    const PipelineTimings zero(0, 0, 0, 0, 0, 0);
    EXPECT_TRUE(zero.stagePercentages().empty());
    EXPECT_EQ(zero.bottleneckStage(), "Model Compilation");
    // A tie keeps the earlier stage.
    EXPECT_EQ(PipelineTimings(0, 0, 5, 5, 0, 0).bottleneckStage(), "Segmentation");
}

TEST(PipelineTimingsTest, JsonKeepsKeyOrderAndStoredTotalsAndNeedsEveryKey) {
    const PipelineTimings t(1.5, 0, 2, 3, 4, 0.25);
    const nlohmann::ordered_json json = t;
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"modelCompilationSeconds", "audioLoadingSeconds", "segmentationSeconds",
                                              "embeddingExtractionSeconds", "speakerClusteringSeconds",
                                              "postProcessingSeconds", "totalInferenceSeconds", "totalProcessingSeconds"}));
    EXPECT_EQ(json.get<PipelineTimings>(), t);

    auto disagreeing = json;
    disagreeing["totalProcessingSeconds"] = 99.0;
    EXPECT_DOUBLE_EQ(disagreeing.get<PipelineTimings>().totalProcessingSeconds, 99.0);

    auto missing = json;
    missing.erase("postProcessingSeconds");
    EXPECT_THROW(missing.get<PipelineTimings>(), nlohmann::json::exception);
}

TEST(TimedSpeakerSegmentTest, DurationAndFreshIdentifiers) {
    const TimedSpeakerSegment a("1", {}, 12.5f, 14.0f, 0.5f);
    const TimedSpeakerSegment b("1", {}, 12.5f, 14.0f, 0.5f);
    EXPECT_FLOAT_EQ(a.durationSeconds(), 1.5f);
    EXPECT_NE(a.id, b.id);
}

TEST(DiarizationResultTest, JsonCarriesDebugFieldsOnlyWhenPresent) {
    DiarizationResult result;
    result.segments.emplace_back("2", std::vector<float>{1}, 1.0f, 2.5f, 0.75f);
    nlohmann::ordered_json json = result;
    EXPECT_EQ(json.dump(), R"({"segments":[{"speakerId":"2","startTimeSeconds":1.0,"endTimeSeconds":2.5,"qualityScore":0.75}]})");
    result.speakerDatabase = std::map<std::string, std::vector<float>>{{"2", {0.5f}}};
    result.timings = PipelineTimings(0, 0, 1, 0, 0, 0);
    json = result;
    EXPECT_EQ(json["speakerDatabase"]["2"][0], 0.5);
    EXPECT_EQ(json["timings"]["totalProcessingSeconds"], 1.0);
}

TEST(DiarizerTypesTest, ErrorTextsAndConfigDefaults) {
    EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(DiarizerError::notInitialized().what(), "Diarization system not initialized. Call initialize() first.");
    EXPECT_STREQ(DiarizerError::modelDownloadFailed().what(), "Failed to download required models.");
    const auto c = DiarizerConfig::defaults();
    EXPECT_FLOAT_EQ(c.clusteringThreshold, 0.7f);
    EXPECT_FLOAT_EQ(c.minActiveFramesCount, 10.0f);
    EXPECT_FLOAT_EQ(c.chunkDuration, 10.0f);
    EXPECT_FLOAT_EQ(c.chunkOverlap, 0.0f);
    EXPECT_EQ(c.numClusters, -1);
    EXPECT_FALSE(c.debugMode);
}

TEST(DiarizerTypesTest, ConfigValidationNamesTheFirstBrokenRule) {
    const std::string chunk = "Chunk duration must be between 1 and 10 seconds of 16 kHz audio";
    const std::string overlap = "Chunk overlap must be a finite number of seconds";
    const std::string step = "Chunk overlap must be shorter than the chunk";
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float chunkDuration, chunkOverlap;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {10, 0, std::nullopt},
        {0.5f, 0, std::nullopt},  // rounds to 1 s
        {10, 11, std::nullopt},   // processes no chunk
        {10, -5, std::nullopt},   // leaves gaps
        {30, 0, std::nullopt},    // too long only at 16 kHz: each call's rule
        {0.4f, 0, chunk},
        {0, 0, chunk},
        {-3, 0, chunk},
        {std::nanf(""), 0, chunk},
        {inf, 0, chunk},
        {std::nanf(""), std::nanf(""), chunk},  // the first broken rule
        {10, std::nanf(""), overlap},
        {10, -inf, overlap},
        {10, 10, step},
        {10, 9.5f, step},  // both round to 10 s
        {1, 0.5f, step},
    };
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        EXPECT_EQ(config.validationError(), c.error) << c.chunkDuration << "/" << c.chunkOverlap;
        if (!c.error) {
            EXPECT_NO_THROW(config.validate());
            continue;
        }
        try {
            config.validate();
            ADD_FAILURE() << c.chunkDuration << "/" << c.chunkOverlap;
        } catch (const DiarizerError& e) {
            EXPECT_EQ(e.errorCase(), DiarizerError::Case::processingFailed);
            EXPECT_EQ(e.text(), *c.error);
        }
    }
}

TEST(VectorMathTest, L2Normalize) {
    EXPECT_EQ(l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    EXPECT_EQ(l2Normalize(std::vector<float>{0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_TRUE(l2Normalize(std::vector<float>{}).empty());
    EXPECT_EQ(l2Normalize(std::vector<float>{0, 2}), (std::vector<float>{0, 1}));
    EXPECT_TRUE(std::isnan(l2Normalize(std::vector<float>{1, std::nanf("")})[0]));
}

TEST(StringUtilsTest, DecimalTextOfFloats) {
    const std::pair<float, const char*> cases[] = {{4.0f, "4.0"}, {2.5f, "2.5"}, {0.05f, "0.05"}, {0.7f, "0.7"},
                                                   {std::numeric_limits<float>::infinity(), "inf"},
                                                   {std::nanf(""), "nan"}, {-3.0f, "-3.0"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(StringUtils::decimalText(value), text) << text;
}

}  // namespace
}  // namespace sonaric
