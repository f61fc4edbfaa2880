#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsFrameDecoder.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

using sonaric::PocketTTSError;
using sonaric::PocketTtsSynthesizer;
namespace fs = std::filesystem;

namespace {

const char* const kCacheOutputs[] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                     "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                     "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
const char* const kCondPositions[] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kFlowPositions[] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
const std::string kCache = "tensor<fp32, [2, 1, 512, 16, 64]>";

std::shared_ptr<coreml::MLMultiArray> array(std::vector<std::int64_t> shape, float value) {
    auto result = std::make_shared<coreml::MLMultiArray>(std::move(shape), coreml::MLMultiArrayDataType::float32);
    result->fill(value);
    return result;
}

class PocketTtsModelStepsTests : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tts-steps-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A weightless program: `lines` of statements, the named outputs.
    std::shared_ptr<coreml::MLModel> model(const std::string& name, const std::vector<std::string>& params,
                                           const std::vector<std::string>& lines, const std::vector<std::string>& outputs) {
        const auto folder = dir_ / (name + ".mlmodelc");
        fs::create_directories(folder);
        std::ofstream mil(folder / "model.mil");
        mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"8.1\"}})]\n{\n    func main<ios17>(";
        for (std::size_t i = 0; i < params.size(); ++i) mil << (i ? ", " : "") << params[i];
        mil << ") {\n";
        for (const auto& line : lines) mil << "            " << line << "\n";
        mil << "        } -> (";
        for (std::size_t i = 0; i < outputs.size(); ++i) mil << (i ? ", " : "") << outputs[i];
        mil << ");\n}\n";
        mil.close();
        std::ofstream(folder / "coremldata.bin").close();
        return coreml::MLModel::load(folder);
    }

    // A cache model that adds one to every position and leaves the caches as they are, without
    // the position output `skipped` of its table.
    std::shared_ptr<coreml::MLModel> cacheModel(const std::string& name, const std::vector<std::string>& extraParams,
                                                std::vector<std::string> lines, std::vector<std::string> outputs,
                                                const char* const positions[], const std::string& skipped = "") {
        std::vector<std::string> params = extraParams;
        for (int i = 0; i < 6; ++i) params.push_back(kCache + " cache" + std::to_string(i));
        for (int i = 0; i < 6; ++i) params.push_back("tensor<fp32, [1]> position" + std::to_string(i));
        for (int i = 0; i < 6; ++i) {
            lines.push_back(kCache + " " + kCacheOutputs[i] + " = add(x = cache" + std::to_string(i) + ", y = fp32(0x0p+0))[name = string(\"c" +
                            std::to_string(i) + "\")];");
            outputs.push_back(kCacheOutputs[i]);
            if (positions[i] == skipped) continue;
            lines.push_back(std::string("tensor<fp32, [1]> ") + positions[i] + " = add(x = position" + std::to_string(i) +
                            ", y = fp32(0x1p+0))[name = string(\"" + positions[i] + "\")];");
            outputs.push_back(positions[i]);
        }
        return model(name, params, lines, outputs);
    }

    template <typename Call>
    static std::string failure(Call call) {
        try {
            call();
        } catch (const PocketTTSError& error) {
            return error.what();
        }
        return "no PocketTTSError";
    }

    void writeManifest(const std::string& json) {
        fs::create_directories(dir_ / "constants_bin" / "mimi_init_state");
        std::ofstream(dir_ / "constants_bin" / "manifest.json") << json;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(PocketTtsModelStepsTests, EmptyCacheAndPrefillCountEveryStep) {
    const auto empty = PocketTtsSynthesizer::emptyKVCache();
    ASSERT_EQ(empty.caches.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(empty.caches[i]->shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));
        const auto* values = static_cast<const float*>(empty.caches[i]->dataPointer());
        EXPECT_EQ(std::count(values, values + empty.caches[i]->count(), 0.0f), 1048576);
        EXPECT_EQ((*empty.positions[i])[0], 0.0);
    }
    const auto condStep = cacheModel("cond_step", {"tensor<fp32, [1, 1, 1024]> conditioning"}, {}, {}, kCondPositions);
    sonaric::PocketTtsVoiceData voice{std::vector<float>(3 * 1024, 0.5f), 3};
    const std::vector<float> row(1024, 0.25f);
    const auto state = PocketTtsSynthesizer::prefillKVCache(voice, {row.data(), row.data()}, *condStep);
    for (int i = 0; i < 6; ++i) EXPECT_EQ((*state.positions[i])[0], 5.0);
}

TEST_F(PocketTtsModelStepsTests, MissingOutputsAreNamedAndEarlierLayersStayReplaced) {
    const auto condStep = cacheModel("cond_step", {"tensor<fp32, [1, 1, 1024]> conditioning"}, {}, {}, kCondPositions, "var_1283");
    auto state = PocketTtsSynthesizer::emptyKVCache();
    const std::vector<float> row(1024, 0.0f);
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::runCondStep(PocketTtsSynthesizer::conditioningArray(row.data(), 1024), state, *condStep); }),
              "Processing failed: Missing cond_step position output: var_1283");
    EXPECT_EQ((*state.positions[1])[0], 1.0);
    EXPECT_EQ((*state.positions[2])[0], 0.0);

    // Without the end-of-speech logit the flowlm step fails before touching the cache.
    const std::vector<std::string> flowParams = {"tensor<fp32, [1, 1, 32]> sequence", "tensor<fp32, [32]> bos_emb"};
    const auto noLogit = cacheModel("flowlm_step", flowParams,
                                    {"tensor<fp32, [1, 1, 32]> input = add(x = sequence, y = fp32(0x0p+0))[name = string(\"input\")];"},
                                    {"input"}, kFlowPositions);
    auto flowState = PocketTtsSynthesizer::emptyKVCache();
    const auto before = flowState.positions;
    const auto sequence = PocketTtsSynthesizer::conditioningArray(row.data(), 32);
    const auto bos = array({32}, 0.0f);
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::runFlowLMStep(sequence, bos, flowState, *noLogit); }),
              "Processing failed: Missing flowlm_step EOS logit");
    EXPECT_EQ(flowState.positions, before);
}

TEST_F(PocketTtsModelStepsTests, FlowDecoderReadsItsOnlyOutputWhateverItsName) {
    const auto decoder = model("flow_decoder",
                               {"tensor<fp32, [1, 1024]> transformer_out", "tensor<fp32, [1, 32]> latent", "tensor<fp32, [1, 1]> s",
                                "tensor<fp32, [1, 1]> t"},
                               {"tensor<fp32, [1, 32]> st = add(x = latent, y = t)[name = string(\"st\")];",
                                "tensor<fp32, [1, 32]> anything = sub(x = st, y = s)[name = string(\"anything\")];"},
                               {"anything"});
    const std::vector<float> conditioning(1024, 0.0f);
    std::vector<float> latent(32);
    for (int i = 0; i < 32; ++i) latent[i] = static_cast<float>(i);
    const auto velocity = PocketTtsSynthesizer::runFlowDecoder(PocketTtsSynthesizer::flowConditioningArray(
                                                                   *PocketTtsSynthesizer::conditioningArray(conditioning.data(), 1024), 1024),
                                                               latent, 0.25f, 0.5f, *decoder);
    ASSERT_EQ(velocity.size(), 32u);
    EXPECT_EQ(velocity[0], 0.25f);
    EXPECT_EQ(velocity[31], 31.25f);
}

TEST_F(PocketTtsModelStepsTests, MimiManifestRules) {
    for (const std::string bad : {"[1]", "{}", R"({"mimi_init_state": [1]})", "{\"mimi_init_state\": 3}"}) {
        writeManifest(bad);
        EXPECT_EQ(failure([&] { PocketTtsSynthesizer::loadMimiInitialState(dir_); }),
                  "Processing failed: Failed to parse mimi_init_state from manifest.json")
            << bad;
    }
    writeManifest(R"({"mimi_init_state": {}})");
    auto state = PocketTtsSynthesizer::loadMimiInitialState(dir_);
    EXPECT_EQ(state.size(), 4u);
    for (const auto& [name, array] : state) EXPECT_EQ((*array)[0], 0.0) << name;

    const float values[3] = {1.5f, -2.0f, 9.0f};
    std::ofstream(dir_ / "constants_bin" / "mimi_init_state" / "two.bin", std::ios::binary).write(reinterpret_cast<const char*>(values), 12);
    std::ofstream(dir_ / "constants_bin" / "mimi_init_state" / "attn0_offset.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(values + 2), 4);
    writeManifest(R"({"other": 1, "mimi_init_state": {
        "two": {"shape": [1, 3], "bytes": 10},
        "nofile": {"shape": [2], "bytes": 0},
        "zerodim": {"shape": [0, 4], "bytes": 64},
        "attn0_offset": {"shape": [1], "bytes": 4},
        "skipped1": {"shape": [1.5], "bytes": 4},
        "skipped2": {"shape": [1], "bytes": "4"},
        "skipped3": 7}})");
    state = PocketTtsSynthesizer::loadMimiInitialState(dir_);
    EXPECT_EQ(state.size(), 7u);  // four offsets among them
    EXPECT_EQ((*state["two"])[0], 1.5);
    EXPECT_EQ((*state["two"])[1], -2.0);
    EXPECT_EQ((*state["two"])[2], 0.0);  // 10 bytes copy two whole values
    EXPECT_EQ(state["zerodim"]->count(), 0);
    EXPECT_EQ((*state["attn0_offset"])[0], 9.0);
    EXPECT_FALSE(state.count("skipped1") || state.count("skipped2") || state.count("skipped3"));

    // A manifest that promises more than its file holds, or names a path, is refused.
    writeManifest(R"({"mimi_init_state": {"two": {"shape": [8], "bytes": 32}}})");
    EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(dir_), PocketTTSError);
    writeManifest(R"({"mimi_init_state": {"../two": {"shape": [1], "bytes": 4}}})");
    EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(dir_), PocketTTSError);
}

// The manifest's numbers are checked before they size an allocation: against the decoder's
// declared inputs when the decoder is known, else against a bound; a NUL in a state name would cut
// the file name short and read the state folder itself.
TEST_F(PocketTtsModelStepsTests, MimiManifestNumbersAreCheckedBeforeTheyAllocate) {
    fs::create_directories(dir_ / "constants_bin" / "mimi_init_state");
    const struct {
        std::string manifest;
        std::string error;
    } cases[] = {
        {R"({"mimi_init_state": {"big": {"shape": [1, 20000000], "bytes": 0}}})",
         "Processing failed: Mimi state \"big\" in manifest.json has more than 16777216 values"},
        {R"({"mimi_init_state": {"huge": {"shape": [65536, 65536, 65536], "bytes": 4}}})",
         "Processing failed: Mimi state \"huge\" in manifest.json has more than 16777216 values"},
        {R"({"mimi_init_state": {"minus": {"shape": [4, -1], "bytes": 0}}})",
         "Processing failed: Mimi state \"minus\" in manifest.json has a negative dimension"},
        {R"({"mimi_init_state": {"over": {"shape": [2], "bytes": 12}}})",
         "Processing failed: Mimi state \"over\" in manifest.json states 12 bytes for 2 values"},
        {R"({"mimi_init_state": {"..\u0000x": {"shape": [1], "bytes": 4}}})",
         "Processing failed: Failed to parse mimi_init_state from manifest.json"},
    };
    for (const auto& c : cases) {
        writeManifest(c.manifest);
        EXPECT_EQ(failure([&] { PocketTtsSynthesizer::loadMimiInitialState(dir_); }), c.error) << c.manifest;
    }

    const auto fixture = fs::path(MURMLY_TEST_FIXTURES_DIR) / "tts" / "pocket-tts";
    const auto decoder = coreml::MLModel::load(fixture / "mimi_decoder_v2.mlmodelc");
    EXPECT_EQ(PocketTtsSynthesizer::loadMimiInitialState(fixture, &decoder->modelDescription()).size(), 26u);
    fs::copy(fixture / "constants_bin" / "mimi_init_state", dir_ / "constants_bin" / "mimi_init_state",
             fs::copy_options::overwrite_existing);
    writeManifest(R"({"mimi_init_state": {"conv0_prev": {"shape": [1, 8, 3], "bytes": 64}}})");
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::loadMimiInitialState(dir_, &decoder->modelDescription()); }),
              "Processing failed: Mimi state \"conv0_prev\" in manifest.json has the shape [1,8,3], the decoder takes [1,8,2]");
    writeManifest(R"({"mimi_init_state": {"extra": {"shape": [1], "bytes": 0}}})");
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::loadMimiInitialState(dir_, &decoder->modelDescription()); }),
              "Processing failed: Mimi state \"extra\" in manifest.json is not an input of the decoder");
}

TEST_F(PocketTtsModelStepsTests, MimiDecoderReportsMissingStateAfterEarlierOnes) {
    std::vector<std::string> params = {"tensor<fp32, [1, 32]> latent"};
    std::vector<std::string> lines;
    std::vector<std::string> outputs = {"var_821"};
    lines.push_back("tensor<fp32, [1, 1920]> audio = tile(x = latent, reps = tensor<int32, [2]>([1, 60]))[name = string(\"audio\")];");
    lines.push_back("tensor<fp16, [1, 1920]> var_821 = cast(x = audio, dtype = string(\"fp16\"))[name = string(\"var_821\")];");
    params.push_back("tensor<fp32, [1]> upsample_partial");
    lines.push_back("tensor<fp32, [1]> var_82 = add(x = upsample_partial, y = fp32(0x1p+0))[name = string(\"var_82\")];");
    outputs.push_back("var_82");
    const auto decoder = model("mimi", params, lines, outputs);
    PocketTtsSynthesizer::MimiState state{{"upsample_partial", array({1}, 0.0f)}};
    std::vector<float> latent(32);
    for (int i = 0; i < 32; ++i) latent[i] = 0.5f * static_cast<float>(i);
    EXPECT_EQ(failure([&] { PocketTtsSynthesizer::runMimiDecoder(latent, state, *decoder); }),
              "Processing failed: Missing Mimi state output: var_262 (for attn0_cache)");
    EXPECT_EQ((*state["upsample_partial"])[0], 1.0);
    // Half-precision audio is widened value by value.
    const auto output = decoder->prediction(coreml::MLDictionaryFeatureProvider(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"latent", PocketTtsSynthesizer::flowConditioningArray(*PocketTtsSynthesizer::conditioningArray(latent.data(), 32), 32)},
                                                                    {"upsample_partial", state["upsample_partial"]}}));
    const auto audio = PocketTtsSynthesizer::floatArray(*output->featureValue("var_821")->multiArrayValue(), 1920);
    EXPECT_EQ(audio[33], 0.5f);
    EXPECT_EQ(audio[1919], 15.5f);
}

TEST(PocketTtsMimiDecoderTests, HalfPrecisionAudioAgreesAndStateCarriesAcrossFrames) {
    const auto fixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "tts";
    const auto full = coreml::MLModel::load(fixtures / "pocket-tts" / "mimi_decoder_v2.mlmodelc");
    const auto half = coreml::MLModel::load(fixtures / "variants" / "mimi_decoder_v2.mlmodelc");
    auto fullState = PocketTtsSynthesizer::loadMimiInitialState(fixtures / "pocket-tts");
    auto halfState = PocketTtsSynthesizer::loadMimiInitialState(fixtures / "pocket-tts");
    EXPECT_EQ(fullState.size(), 26u);
    std::vector<float> latent(32);
    for (int i = 0; i < 32; ++i) latent[i] = std::sin(0.4f * static_cast<float>(i));
    const auto first = PocketTtsSynthesizer::runMimiDecoder(latent, fullState, *full);
    const auto second = PocketTtsSynthesizer::runMimiDecoder(latent, fullState, *full);
    EXPECT_NE(first, second);  // the same latent sounds different once the context has moved on
    EXPECT_EQ((*fullState["attn0_offset"])[0], 2.0);
    const auto halfFirst = PocketTtsSynthesizer::runMimiDecoder(latent, halfState, *half);
    ASSERT_EQ(halfFirst.size(), 1920u);
    for (std::size_t i = 0; i < first.size(); i += 97) EXPECT_NEAR(halfFirst[i], first[i], 2e-3 * (1 + std::fabs(first[i])));
}

// Decoding one frame behind on the decoding thread gives the plain loop's samples bit for bit,
// also for two decoders at once and after a warm-up from the same state (which it leaves alone),
// and a frame that fails is reported to the loop.
TEST(PocketTtsMimiDecoderTests, TheDecodingThreadGivesThePlainLoopsFramesAndFailures) {
    const auto fixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "tts";
    const auto mimi = coreml::MLModel::load(fixtures / "pocket-tts" / "mimi_decoder_v2.mlmodelc");
    auto plainState = PocketTtsSynthesizer::loadMimiInitialState(fixtures / "pocket-tts");
    auto threadState = PocketTtsSynthesizer::loadMimiInitialState(fixtures / "pocket-tts");
    std::vector<std::vector<float>> latents, plain;
    for (int f = 0; f < 4; ++f) {
        std::vector<float> latent(32);
        for (int i = 0; i < 32; ++i) latent[i] = std::sin(0.4f * static_cast<float>(i) + static_cast<float>(f));
        latents.push_back(latent);
        plain.push_back(PocketTtsSynthesizer::runMimiDecoder(latent, plainState, *mimi));
    }
    auto otherState = PocketTtsSynthesizer::loadMimiInitialState(fixtures / "pocket-tts");
    sonaric::PocketTtsFrameDecoder::warmUp(*mimi, threadState);
    sonaric::PocketTtsFrameDecoder decoder(*mimi, threadState);
    sonaric::PocketTtsFrameDecoder other(*mimi, otherState);
    decoder.push(latents[0]);
    auto frames = decoder.finish();
    for (std::size_t f = 1; f < latents.size(); ++f) {
        decoder.push(latents[f]);
        other.push(latents[f - 1]);
    }
    other.push(latents.back());
    for (auto& frame : decoder.finish()) frames.push_back(std::move(frame));
    EXPECT_EQ(frames, plain);
    EXPECT_EQ(other.finish(), plain);

    PocketTtsSynthesizer::MimiState empty;
    sonaric::PocketTtsFrameDecoder failing(*mimi, empty);
    failing.push(latents[0]);
    EXPECT_THROW(failing.finish(), coreml::MLModelError);
}
