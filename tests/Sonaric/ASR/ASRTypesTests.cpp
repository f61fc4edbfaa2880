// Settings, results and errors of the recogniser.

#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/ASR/TdtDecoderV3.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <optional>
#include <thread>

namespace sonaric {
namespace {

TEST(ASRConfigTest, DefaultsAreSharedCopies) {
    const ASRConfig config = ASRConfig::defaults();
    EXPECT_EQ(config.sampleRate, 16000);
    EXPECT_TRUE(config.streamingEnabled);
    EXPECT_EQ(config.streamingThreshold, 480000);
    const TdtConfig& tdt = config.tdtConfig;
    EXPECT_TRUE(tdt.includeTokenDuration);
    EXPECT_EQ(std::tie(tdt.maxSymbolsPerStep, tdt.blankId, tdt.boundarySearchFrames, tdt.maxTokensPerChunk, tdt.consecutiveBlankLimit),
              std::make_tuple(10, 8192, 20, 150, 5));
    EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));

    ASRConfig changed = ASRConfig::defaults();
    changed.tdtConfig.blankId = 1024;
    EXPECT_EQ(ASRConfig::defaults().tdtConfig.blankId, 8192);

    std::vector<ASRConfig> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = ASRConfig::defaults(); });
    for (auto& thread : threads) thread.join();
    for (const auto& value : seen) EXPECT_EQ(value, config);
}

TEST(ASRConfigTest, ABrokenConfigurationNamesItsFirstBrokenRuleAndIsRefused) {
    struct Row {
        std::function<void(ASRConfig&)> change;
        std::optional<std::string> error;
    };
    const std::vector<Row> rows{
        {[](ASRConfig&) {}, std::nullopt},
        // Limits of zero are usable: the decoder has a rule for each of them.
        {[](ASRConfig& c) { c.tdtConfig.maxSymbolsPerStep = 0; c.tdtConfig.consecutiveBlankLimit = 0; c.streamingThreshold = 0; },
         std::nullopt},
        {[](ASRConfig& c) { c.sampleRate = 0; }, "sampleRate must be positive (is 0)"},
        {[](ASRConfig& c) { c.streamingThreshold = -1; }, "streamingThreshold must not be negative (is -1)"},
        {[](ASRConfig& c) { c.tdtConfig.blankId = -1; }, "tdtConfig.blankId must not be negative (is -1)"},
        {[](ASRConfig& c) { c.tdtConfig.maxTokensPerChunk = -5; }, "tdtConfig.maxTokensPerChunk must not be negative (is -5)"},
        {[](ASRConfig& c) { c.tdtConfig.durationBins.clear(); }, "tdtConfig.durationBins must hold at least one bin"},
        {[](ASRConfig& c) { c.tdtConfig.durationBins = {0, 1, -2}; }, "tdtConfig.durationBins[2] must not be negative (is -2)"},
        // Only the first broken rule is named.
        {[](ASRConfig& c) { c.sampleRate = -8; c.tdtConfig.blankId = -1; }, "sampleRate must be positive (is -8)"},
    };
    for (const Row& row : rows) {
        ASRConfig config = ASRConfig::defaults();
        row.change(config);
        EXPECT_EQ(config.validationError(), row.error);
        if (row.error) {
            EXPECT_THROW(AsrManager{config}, std::invalid_argument) << *row.error;
            EXPECT_THROW(TdtDecoderV3{config}, std::invalid_argument) << *row.error;
        } else {
            EXPECT_NO_THROW(config.validate());
        }
    }
    // The decoder settings name their own rule without the prefix.
    TdtConfig tdt = TdtConfig::defaults();
    tdt.consecutiveBlankLimit = -1;
    EXPECT_EQ(tdt.validationError(), "consecutiveBlankLimit must not be negative (is -1)");
}

TEST(ASRResultTest, SpeedIsComputedOnEveryRead) {
    ASRResult result;
    result.duration = 2.0;
    result.processingTime = 0.5;
    EXPECT_FLOAT_EQ(result.rtfx(), 4.0f);
    result.processingTime = 0;
    EXPECT_TRUE(std::isinf(result.rtfx()) && result.rtfx() > 0);
    result.duration = 0;
    EXPECT_TRUE(std::isnan(result.rtfx()));
}

TEST(ASRResultTest, EncodesOptionalFieldsOnlyWhenPresent) {
    ASRResult result{"hi", 0.75f, 1.5, 0.25, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const nlohmann::json encoded = result;
    EXPECT_EQ(encoded.size(), 4u);
    EXPECT_FALSE(encoded.contains("rtfx"));
    EXPECT_EQ(encoded.get<ASRResult>(), result);

    result.tokenTimings = std::vector<TokenTiming>{{" hi", 7, 0.08, 0.16, 0.5f}};
    result.performanceMetrics = ASRPerformanceMetrics{};
    result.ctcDetectedTerms = std::vector<std::string>{"Murmly"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    nlohmann::json full = result;
    full["somethingElse"] = 3;  // ignored when read
    EXPECT_EQ(full.get<ASRResult>(), result);
    EXPECT_EQ(full["tokenTimings"][0]["tokenId"], 7);

    for (const char* required : {"text", "confidence", "duration", "processingTime"}) {
        nlohmann::json missing = result;
        missing.erase(required);
        EXPECT_THROW(missing.get<ASRResult>(), nlohmann::json::exception) << required;
    }
    nlohmann::json timingWithoutEnd = full;
    timingWithoutEnd["tokenTimings"][0].erase("endTime");
    EXPECT_THROW(timingWithoutEnd.get<ASRResult>(), nlohmann::json::exception);
}

TEST(ASRResultTest, RescoringReplacesTextAndTermsOnly) {
    ASRResult result{"old", 0.5f, 3.0, 1.0, std::vector<TokenTiming>{}, std::nullopt, std::vector<std::string>{"a"},
                     std::vector<std::string>{"b"}};
    const ASRResult rescored = result.withRescoring("new", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "new");
    EXPECT_FALSE(rescored.ctcDetectedTerms || rescored.ctcAppliedTerms);
    EXPECT_EQ(std::tie(rescored.confidence, rescored.duration, rescored.processingTime, rescored.tokenTimings),
              std::tie(result.confidence, result.duration, result.processingTime, result.tokenTimings));
}

TEST(ASRErrorTest, Descriptions) {
    const auto underlying = std::make_exception_ptr(std::runtime_error("no such file"));
    const std::vector<std::pair<std::string, std::string>> cases{
        {ASRError::processingFailed("boom").description(), "ASR processing failed: boom"},
        {ASRError::unsupportedPlatform("").description(), ""},
        {ASRError::streamingConversionFailed(underlying).description(), "Streaming audio conversion failed: no such file"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", underlying).description(), "Failed to access audio file at /tmp/a b.wav: no such file"},
        {ASRError::notInitialized().description(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData().description(), "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
        {ASRError::modelLoadFailed().description(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed().description(), "CoreML model compilation failed after recovery attempts."},
        {AsrModelsError::modelNotFound("parakeet_vocab.json", "/m/v3/parakeet_vocab.json").description(),
         "ASR model 'parakeet_vocab.json' not found at: /m/v3/parakeet_vocab.json"},
        {AsrModelsError::downloadFailed("x").description(), "Failed to download ASR models: x"},
        {AsrModelsError::loadingFailed("x").description(), "Failed to load ASR models: x"},
        {AsrModelsError::modelCompilationFailed("x").description(),
         "Failed to compile ASR models: x. Try deleting the models and re-downloading."},
    };
    for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace sonaric
