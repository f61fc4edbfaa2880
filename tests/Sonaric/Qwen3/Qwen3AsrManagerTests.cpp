#include "Platform/Compute/Half.hpp"
#include "Sonaric/Qwen3/Qwen3AsrError.hpp"
#include "Sonaric/Qwen3/Qwen3AsrManager.hpp"

#include "tests/support/ModelStoreTestSupport.hpp"
#include "Qwen3TestFiles.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using Config = Qwen3AsrConfig;
using testing::fixtureMel;
using testing::makeFixtureModelFolder;

template <typename F>
Qwen3AsrError captureQwen3Error(F&& operation) {
    try {
        operation();
    } catch (const Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError thrown";
    return Qwen3AsrError::modelNotFound("none");
}

/// Whether a captured line holds `text`.
bool logged(const test::LogCapture& log, const std::string& text) {
    for (const auto& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

nlohmann::json reference() {
    std::ifstream in(fs::path(MURMLY_TEST_FIXTURES_DIR) / "qwen3" / "reference.json");
    return nlohmann::json::parse(in);
}

TEST(Qwen3PromptTest, PromptLengthsWithAndWithoutAHint) {
    const struct {
        std::int64_t rows;
        std::optional<Config::Language> language;
        std::size_t length;
    } cases[] = {{1, std::nullopt, 16},        {33, std::nullopt, 48},        {0, std::nullopt, 15},
                 {13, Config::Language::english, 36}, {13, Config::Language::cantonese, 37},
                 {13, Config::Language::macedonian, 37}};
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::buildPrompt(c.rows, c.language).size(), c.length) << c.rows;

    const auto prompt = Qwen3AsrManager::buildPrompt(2, Config::Language::english);
    const std::vector<std::int32_t> expected{151644, 8948, 198, 3246, 56541, 279, 7461, 311, 6364, 1467, 13,
                                             151645, 198, 151644, 872, 198, 151669, 151676, 151676, 151670,
                                             151645, 198, 151644, 77091, 198};
    EXPECT_EQ(prompt, expected);
}

TEST(Qwen3DetokenizeTest, TextFollowsTheMarkerAndInvalidUtf8FallsBackToAscii) {
    // Pieces are byte-level: U+0120 is the space byte, "Ã¤" the two bytes of "ä".
    const std::unordered_map<std::int64_t, std::string> vocabulary{
        {1, "lang"}, {2, "uage"}, {3, "\xC4\xA0Hello"}, {4, "\xC4\xA0w\xC3\x83\xC2\xA4rld"}, {5, "\xC4\x8A"},
        {6, "\xC3\xBF"},  // the byte 0xFF: never valid UTF-8
        {Config::asrTextTokenId, "<asr_text>"}};
    const struct {
        std::vector<std::int32_t> tokens;
        std::string text;
    } cases[] = {
        {{1, 2, 151704, 3, 4}, "Hello w\xC3\xA4rld"},         // only what follows the marker
        {{3, 4}, "Hello w\xC3\xA4rld"},                       // no marker: everything
        {{1, 151704, 3, 151704, 4}, "Hello<asr_text> w\xC3\xA4rld"},  // cut at the first marker only
        {{151704, 5, 3, 5, 99999}, "Hello"},                  // line breaks trimmed, unknown ids skipped
        {{3, 6}, "Hello"},                                    // invalid UTF-8: ASCII of the pieces, no U+0120
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Qwen3AsrManager::detokenize(c.tokens, vocabulary), c.text);
}

TEST(Qwen3DetokenizeTest, ByteDecoderCoversEveryByteOnce) {
    const auto& decoder = Qwen3AsrManager::byteDecoder();
    ASSERT_EQ(decoder.size(), 256u);
    EXPECT_EQ(decoder.at(U'!'), '!');
    EXPECT_EQ(decoder.at(256), 0);
    EXPECT_EQ(decoder.at(288), 32);   // the space marker U+0120
    EXPECT_EQ(decoder.at(323), 173);  // the last remapped byte
    EXPECT_EQ(decoder.at(0xFF), 0xFF);
    EXPECT_EQ(decoder.count(U' '), 0u);
}

TEST(Qwen3ArgmaxTest, FirstLargestWinsAndNaNNeverDoes) {
    const std::vector<float> values{1.0f, NAN, 3.0f, 3.0f, -INFINITY};
    EXPECT_EQ(Qwen3AsrManager::argmax(values.data(), 5), 2);
    const std::vector<float> nans{NAN, NAN, -1.0f};
    EXPECT_EQ(Qwen3AsrManager::argmax(nans.data(), 3), 2);
}

class Qwen3FixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = makeFixtureModelFolder("manager").string();
        models_ = new Qwen3AsrModels(Qwen3AsrModels::load(folder_, coreml::MLComputeUnits::cpuOnly));
    }
    static void TearDownTestSuite() {
        delete models_;
        models_ = nullptr;
    }
    static inline std::string folder_;
    static inline Qwen3AsrModels* models_ = nullptr;
};

TEST_F(Qwen3FixtureTest, GreedyTokensMatchTheReferenceAndEachTranscriptionStartsFresh) {
    const auto ref = reference();
    Qwen3AsrManager manager;
    manager.setModels(*models_);
    const auto mel = fixtureMel(ref["melFrames"].get<std::int64_t>());
    for (const auto& c : ref["cases"]) {
        const std::optional<std::string> language =
            c["language"].is_null() ? std::nullopt : std::optional<std::string>(c["language"].get<std::string>());
        const auto expected = c["tokens"].get<std::vector<std::int32_t>>();
        // Twice: the second run must not see the first one's cache.
        for (int run = 0; run < 2; ++run) {
            const auto result = manager.transcribeDetailed(mel, language, ref["maxNewTokens"].get<std::int64_t>());
            EXPECT_EQ(result.promptLength, static_cast<std::int64_t>(c["prompt"].size()));
            EXPECT_EQ(result.tokenIds, expected) << (language ? *language : "no language") << " run " << run;
            EXPECT_EQ(result.text, Qwen3AsrManager::detokenize(expected, models_->vocabulary));
        }
    }
    // A language written in capitals is the same hint; an unknown one is logged and ignored.
    test::LogCapture log;
    EXPECT_EQ(manager.transcribeDetailed(mel, "EN", 24).tokenIds, ref["cases"][1]["tokens"].get<std::vector<std::int32_t>>());
    ::testing::internal::CaptureStderr();
    const auto unknown = manager.transcribeDetailed(mel, "Klingon", 24);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the Qwen3 log is not copied there
    EXPECT_EQ(unknown.tokenIds, ref["cases"][0]["tokens"].get<std::vector<std::int32_t>>());
    EXPECT_TRUE(logged(log, "Qwen3AsrManager: Unknown language 'Klingon', using automatic detection"));
}

TEST(Qwen3EndFirstTest, AnEndTokenAsTheFirstGeneratedTokenGivesAnEmptyResult) {
    // The generator found a table row for the prompt's last token ("\n") with which the end
    // token wins the very first step; everything else is the ordinary fixture.
    const auto ref = reference();
    const auto& endFirst = ref["endFirst"];
    const auto values = endFirst["row"].get<std::vector<float>>();
    std::vector<std::uint16_t> row(values.size());
    compute::convertFloatToHalf(values.data(), row.data(), values.size());
    const auto folder = makeFixtureModelFolder("end-first", false, {{endFirst["token"].get<std::int64_t>(), row}});
    Qwen3AsrManager manager;
    manager.setModels(Qwen3AsrModels::load(folder, coreml::MLComputeUnits::cpuOnly));
    const auto mel = fixtureMel(ref["melFrames"].get<std::int64_t>());
    const auto result = manager.transcribeDetailed(mel, std::nullopt, ref["maxNewTokens"].get<std::int64_t>());
    EXPECT_EQ(result.promptLength, static_cast<std::int64_t>(ref["cases"][0]["prompt"].size()));
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(manager.transcribe(mel, std::nullopt, 24), "");
}

TEST_F(Qwen3FixtureTest, TokenBudgetAndCacheCapacity) {
    const auto ref = reference();
    Qwen3AsrManager manager;
    manager.setModels(*models_);
    const auto expected = ref["cases"][0]["tokens"].get<std::vector<std::int32_t>>();
    const auto mel = fixtureMel(ref["melFrames"].get<std::int64_t>());
    // One token: only the prefill runs.
    EXPECT_EQ(manager.transcribeDetailed(mel, std::nullopt, 1).tokenIds,
              std::vector<std::int32_t>(expected.begin(), expected.begin() + 1));
    for (std::int64_t none : {0, -3}) {
        const auto error = captureQwen3Error([&] { manager.transcribe(mel, std::nullopt, none); });
        EXPECT_EQ(error.description(), "Generation failed: Prompt length 48 exceeds cache capacity 512");
    }
    // 3732 frames: 37 full windows and one of 32 frames, 485 rows, a prompt of 500: room for 12.
    const auto long500 = manager.transcribeDetailed(fixtureMel(3732), std::nullopt, 512);
    EXPECT_EQ(long500.promptLength, 500);
    EXPECT_LE(long500.tokenIds.size(), 12u);
    // 3824 frames: 497 rows, a prompt of 512 fills the cache.
    const auto error = captureQwen3Error([&] { manager.transcribe(fixtureMel(3824), std::nullopt, 512); });
    EXPECT_EQ(error.errorCase(), Qwen3AsrError::Case::generationFailed);
    EXPECT_EQ(error.description(), "Generation failed: Prompt length 512 exceeds cache capacity 512");
}

TEST_F(Qwen3FixtureTest, AudioInputErrors) {
    Qwen3AsrManager manager;
    const std::vector<float> second(16000, 0.01f);
    EXPECT_EQ(captureQwen3Error([&] { manager.transcribe(std::span<const float>(second)); }).description(),
              "Generation failed: Models not loaded");
    manager.setModels(*models_);
    const std::vector<float> short159(159, 0.1f);
    EXPECT_EQ(captureQwen3Error([&] { manager.transcribe(std::span<const float>(short159)); }).description(),
              "Generation failed: Audio too short to extract mel spectrogram");
    std::vector<float> withNaN(second);
    withNaN[500] = NAN;
    EXPECT_EQ(captureQwen3Error([&] { manager.transcribe(std::span<const float>(withNaN)); }).errorCase(),
              Qwen3AsrError::Case::generationFailed);
    // 160 samples: one frame, one window of n = 1, one feature row, a prompt of 16.
    const std::vector<float> oneFrame(160, 0.1f);
    EXPECT_EQ(manager.transcribeDetailed(std::span<const float>(oneFrame), std::nullopt, 2).promptLength, 16);
    // Audio goes through the real front end end to end.
    EXPECT_NO_THROW(manager.transcribe(std::span<const float>(second), std::optional<Config::Language>(Config::Language::german), 3));
}

TEST(Qwen3AsrModelsPackageTest, APackageIsCompiledOnceAndThenLoadedDirectly) {
    const fs::path folder = makeFixtureModelFolder("package-only", true);
    ASSERT_FALSE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc"));
    {
        test::LogCapture log;
        const auto models = Qwen3AsrModels::load(folder, coreml::MLComputeUnits::cpuOnly);
        EXPECT_TRUE(logged(log, "Qwen3AsrModels: Compiling qwen3_asr_audio_encoder.mlpackage -> .mlmodelc ..."));
        EXPECT_TRUE(logged(log, "Qwen3AsrModels: Loaded vocabulary: "));
        EXPECT_FALSE(logged(log, "Compiling qwen3_asr_decoder_stateful"));
    }
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc" / "model.mil"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
    test::LogCapture log;
    Qwen3AsrManager manager;
    manager.loadModels(folder, coreml::MLComputeUnits::cpuOnly);
    EXPECT_FALSE(logged(log, "Compiling"));
    EXPECT_TRUE(logged(log, "Qwen3-ASR models (2-model pipeline) loaded successfully"));
    const auto ref = reference();
    EXPECT_EQ(manager.transcribeDetailed(fixtureMel(ref["melFrames"].get<std::int64_t>()), std::nullopt, 24).tokenIds,
              ref["cases"][0]["tokens"].get<std::vector<std::int32_t>>());
}

}  // namespace
}  // namespace sonaric
