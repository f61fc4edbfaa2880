#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/TTS/AudioPostProcessor.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "TtsFixtureRepository.hpp"

using sonaric::PocketTtsSynthesizer;
using Result = PocketTtsSynthesizer::SynthesisResult;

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

