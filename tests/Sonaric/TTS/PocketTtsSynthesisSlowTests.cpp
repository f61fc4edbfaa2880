#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Sonaric/TTS/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "TtsFixtureRepository.hpp"

using sonaric::PocketTtsSynthesizer;
using Result = PocketTtsSynthesizer::SynthesisResult;
namespace fs = std::filesystem;

namespace {

class PocketTtsSynthesisTests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new TtsFixtureRepository("synthesis-slow");
        store_ = fixture_->store();
        store_->loadIfNeeded();
    }
    static void TearDownTestSuite() {
        store_.reset();
        delete fixture_;
    }

    static Result speak(const std::string& text, const sonaric::PocketTtsVoiceData& voice, float temperature,
                        std::optional<std::uint64_t> seed, bool deEss = false) {
        Result result;
        PocketTtsSynthesizer::withModelStore(store_, [&] { result = PocketTtsSynthesizer::synthesize(text, voice, temperature, seed, deEss); });
        return result;
    }

    static TtsFixtureRepository* fixture_;
    static std::shared_ptr<sonaric::PocketTtsModelStore> store_;
};

TtsFixtureRepository* PocketTtsSynthesisTests::fixture_ = nullptr;
std::shared_ptr<sonaric::PocketTtsModelStore> PocketTtsSynthesisTests::store_;

const std::string kText = "She sells sea shells daily.";

}  // namespace


// The built-in voice (125 prompt frames) and a text of two chunks, against the torch reference.
TEST_F(PocketTtsSynthesisTests, BuiltInVoiceAndTwoChunksMatchTorchReference) {
    const auto& fixture = *fixture_;
    const auto& store = store_;
    const auto cases = TtsFixtureRepository::referenceCases();
    for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]["text"].get<std::string>());
        EXPECT_EQ(sonaric::PocketTtsSynthesizer::chunkText(cases[i]["text"], *store->constants()->tokenizer, 50),
                  cases[i]["chunks"].get<std::vector<std::string>>());
        TtsFixtureRepository::expectMatchesReference(fixture.synthesize(store, cases[i]), cases[i]);
    }
}

TEST_F(PocketTtsSynthesisTests, SeedTemperatureAndDeEssing) {
    const auto voice = fixture_->shortVoice(2);
    const auto seeded = speak(kText, voice, 0.7f, 1234);
    EXPECT_NE(speak(kText, voice, 0.7f, std::nullopt).samples, seeded.samples);
    // Without noise the seed does not matter.
    EXPECT_EQ(speak(kText, voice, 0.0f, 1).samples, speak(kText, voice, 0.0f, 2).samples);

    const auto deEssed = speak(kText, voice, 0.7f, 1234, true);
    auto filtered = seeded.samples;
    sonaric::AudioPostProcessor::postProcess(filtered, 24000, -3, false);
    EXPECT_EQ(deEssed.samples, filtered);
    EXPECT_NE(deEssed.audio, seeded.audio);
}

TEST_F(PocketTtsSynthesisTests, ClonedVoiceSavedAndLoadedSpeaksTheSame) {
    store_->loadMimiEncoderIfNeeded();
    std::vector<float> speech(24000);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto cloned = store_->cloneVoice(speech);
    EXPECT_EQ(cloned.promptLength, 13);  // 24000 samples padded to 24960
    const auto file = fixture_->root() / "voice.bin";
    sonaric::PocketTtsVoiceCloner::saveVoice(cloned, file);
    const auto loaded = sonaric::PocketTtsVoiceCloner::loadVoice(file);
    EXPECT_EQ(loaded.audioPrompt, cloned.audioPrompt);
    EXPECT_EQ(speak(kText, loaded, 0.7f, 5).samples, speak(kText, cloned, 0.7f, 5).samples);
}

namespace {

// A flowlm step whose end-of-speech logit is exactly -4 (not end of speech) until layer 0 holds
// `crossAt` positions, then 0; with `crossAt` negative it never crosses. Caches pass through.
void writeScriptedFlowlm(const fs::path& folder, int crossAt) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream mil(folder / "model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"8.1\"}})]\n{\n    func main<ios17>("
        << "tensor<fp32, [1, 1, 32]> sequence, tensor<fp32, [32]> bos_emb";
    for (int i = 0; i < 6; ++i) mil << ", tensor<fp32, [2, 1, 512, 16, 64]> cache" << i;
    for (int i = 0; i < 6; ++i) mil << ", tensor<fp32, [1]> position" << i;
    mil << ") {\n";
    mil << "            tensor<fp32, [1, 1, 32]> b3 = reshape(x = bos_emb, shape = tensor<int32, [3]>([1, 1, 32]))[name = string(\"b3\")];\n";
    mil << "            tensor<fp32, [1, 1, 1024]> input = tile(x = b3, reps = tensor<int32, [3]>([1, 1, 32]))[name = string(\"input\")];\n";
    mil << "            tensor<bool, [1]> crossed = greater_equal(x = position0, y = fp32(" << (crossAt < 0 ? 1e9 : crossAt)
        << "))[name = string(\"crossed\")];\n";
    mil << "            tensor<fp32, [1]> var_2582 = select(cond = crossed, a = fp32(0x0p+0), b = fp32(-0x1p+2))[name = string(\"var_2582\")];\n";
    const char* caches[] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2", "new_cache_5_internal_tensor_assign_2",
                            "new_cache_7_internal_tensor_assign_2", "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
    const char* positions[] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
    std::string outputs = "input, var_2582";
    for (int i = 0; i < 6; ++i) {
        mil << "            tensor<fp32, [2, 1, 512, 16, 64]> " << caches[i] << " = identity(x = cache" << i << ")[name = string(\"" << caches[i]
            << "\")];\n";
        mil << "            tensor<fp32, [1]> " << positions[i] << " = add(x = position" << i << ", y = fp32(0x1p+0))[name = string(\""
            << positions[i] << "\")];\n";
        outputs += std::string(", ") + caches[i] + ", " + positions[i];
    }
    mil << "        } -> (" << outputs << ");\n}\n";
    mil.close();
    std::ofstream(folder / "coremldata.bin").close();
}

}  // namespace

TEST(PocketTtsEndOfSpeechTests, ChunkEndsAfterDetectionOrAtItsBudget) {
    const TtsFixtureRepository fixture("end-of-speech");
    const auto voice = fixture.shortVoice(1);
    struct Case {
        std::string text;
        int crossAfterSteps;  // steps after the prefill at which the logit first exceeds -4; negative: never
        int frames;
        std::optional<int> eosStep;
    };
    const std::vector<Case> cases = {
        {"Hi.", -1, 37, std::nullopt},                   // one word: (1 + 2) × 12.5 frames
        {"Hi.", 2, 2 + 5, 2},                            // at most four words: five frames after detection
        {"She sells sea shells daily.", 0, 0 + 3, 0},    // longer: three
        {"She sells sea shells daily.", 1, 1 + 3, 1},
    };
    const auto tokenizer = sonaric::PocketTtsConstantsLoader::load(fixture.repo()).tokenizer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " " + std::to_string(c.crossAfterSteps));
        const auto normalized = PocketTtsSynthesizer::normalizeText(c.text).first;
        const int prefill = 1 + static_cast<int>(tokenizer->encode(normalized).size());
        writeScriptedFlowlm(fixture.repo() / "flowlm_step.mlmodelc", c.crossAfterSteps < 0 ? -1 : prefill + c.crossAfterSteps);
        const auto store = fixture.store();
        store->loadIfNeeded();
        Result result;
        PocketTtsSynthesizer::withModelStore(store, [&] { result = PocketTtsSynthesizer::synthesize(c.text, voice, 0.7f, 1, false); });
        EXPECT_EQ(result.frameCount, c.frames);
        EXPECT_EQ(result.eosStep, c.eosStep);
    }
}
