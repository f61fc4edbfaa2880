#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <system_error>

#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsManager.hpp"
#include "Sonaric/TTS/PocketTtsVoiceCloner.hpp"
#include "TtsFixtureRepository.hpp"

using sonaric::PocketTTSError;
using sonaric::PocketTtsVoiceCloner;
namespace fs = std::filesystem;

namespace {

template <typename Call>
std::string failure(Call call) {
    try {
        call();
    } catch (const PocketTTSError& error) {
        return error.what();
    }
    return "no PocketTTSError";
}

std::shared_ptr<coreml::MLModel> encoder() {
    static const auto model = coreml::MLModel::load(TtsFixtureRepository::source() / "mimi_encoder.mlmodelc");
    return model;
}

}  // namespace

TEST(PocketTtsVoiceClonerTests, AcceptsOneToThirtySecondsPaddedToWholeFrames) {
    EXPECT_EQ(failure([] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999), *encoder()); }),
              "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    EXPECT_EQ(failure([] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(21600), *encoder()); }),
              "Processing failed: Audio too short for voice cloning: 0.9s (minimum 1.0s required)");
    EXPECT_EQ(failure([] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720001), *encoder()); }),
              "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
    EXPECT_EQ(failure([] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(744000), *encoder()); }),
              "Processing failed: Audio too long for voice cloning: 31.0s (maximum 30.0s allowed)");
    const auto shortest = PocketTtsVoiceCloner::cloneVoice(std::vector<float>(24000, 0.1f), *encoder());
    EXPECT_EQ(shortest.promptLength, 13);
    EXPECT_EQ(shortest.audioPrompt.size(), 13u * 1024);
    // 30 s make 375 encoder frames, of which the first 250 are kept.
    const auto longest = PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720000, 0.1f), *encoder());
    EXPECT_EQ(longest.promptLength, 250);
    EXPECT_EQ(longest.audioPrompt.size(), 250u * 1024);
}

TEST(PocketTtsVoiceClonerTests, VoiceFilesOfWholeFramesOnly) {
    const auto dir = fs::temp_directory_path() / ("tts-voice-files-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {4096, ""},
        {4099, ""},
        {1024000, ""},
        {4095, "Processing failed: Invalid voice file size: 4095 bytes (not divisible by embedding dim 1024)"},
        {6144, "Processing failed: Invalid voice file size: 6144 bytes (not divisible by embedding dim 1024)"},
        {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {1028096, "Processing failed: Voice file too large: 251 frames (max 250)"},
    };
    for (const auto& [bytes, error] : cases) {
        const auto file = dir / "voice.bin";
        std::ofstream(file, std::ios::binary) << std::string(bytes, '\0');
        if (error.empty()) EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file).promptLength, static_cast<int>(bytes / 4096)) << bytes;
        else EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::loadVoice(file); }), error);
    }
    sonaric::PocketTtsVoiceData voice{std::vector<float>(125 * 1024), 125};
    for (std::size_t i = 0; i < voice.audioPrompt.size(); ++i) voice.audioPrompt[i] = std::ldexp(static_cast<float>(i), -7) - 3.0f;
    PocketTtsVoiceCloner::saveVoice(voice, dir / "saved.bin");
    const auto loaded = PocketTtsVoiceCloner::loadVoice(dir / "saved.bin");
    EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
    EXPECT_EQ(loaded.promptLength, 125);
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::loadAudio(dir / "missing.wav"); }).rfind("Processing failed: Failed to load audio file: ", 0), 0u);
    std::ofstream(dir / "empty.wav").close();
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::loadAudio(dir / "empty.wav"); }).rfind("Processing failed: Failed to load audio file: ", 0), 0u);
    fs::remove_all(dir);
}

// A voice that is not numbers would make every sample of the utterance full-scale noise; a
// folder given as a voice file must not size a buffer by seeking to its end.
TEST(PocketTtsVoiceClonerTests, RefusesVoicesThatAreNotFiniteNumbers) {
    const auto dir = fs::temp_directory_path() / ("tts-voice-nan-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder.bin");
    sonaric::PocketTtsVoiceData voice{std::vector<float>(15 * 1024, 0.25f), 15};
    voice.audioPrompt[5000] = std::nanf("");
    PocketTtsVoiceCloner::saveVoice(voice, dir / "nan.bin");
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::loadVoice(dir / "nan.bin"); }),
              "Processing failed: Voice file " + (dir / "nan.bin").string() + " holds a value that is not a finite number (nan at index 5000)");
    EXPECT_THROW(PocketTtsVoiceCloner::loadVoice(dir / "folder.bin"), std::system_error);

    std::vector<float> speech(28800, 0.1f);
    speech[12345] = std::nanf("");
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(speech, *encoder()); }),
              "Processing failed: Audio for voice cloning holds a sample that is not a finite number (nan at index 12345)");
    speech[12345] = INFINITY;
    EXPECT_EQ(failure([&] { PocketTtsVoiceCloner::cloneVoice(speech, *encoder()); }),
              "Processing failed: Audio for voice cloning holds a sample that is not a finite number (inf at index 12345)");
    fs::remove_all(dir);
}

TEST(PocketTtsModelStoreTests, LoadsOnceCachesVoicesAndKeepsTheEncoderApart) {
    const TtsFixtureRepository fixture("store");
    int downloads = 0;
    const auto repo = fixture.repo();
    sonaric::PocketTtsModelStore store({[&] { ++downloads; return repo; }, [&] { return repo / "mimi_encoder.mlmodelc"; }});
    EXPECT_EQ(failure([&] { store.constants(); }), "Model PocketTTS constants not loaded not found");
    EXPECT_EQ(failure([&] { store.repoDir(); }), "Model PocketTTS repository not loaded not found");
    EXPECT_EQ(failure([&] { store.voiceData("alba"); }), "Model PocketTTS repository not loaded not found");
    EXPECT_FALSE(store.isMimiEncoderAvailable());

    store.loadIfNeeded();
    store.loadIfNeeded();
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32u);
    EXPECT_EQ(store.voiceData("alba").promptLength, 125);
    fs::remove(repo / "constants_bin" / "alba_audio_prompt.bin");
    EXPECT_EQ(store.voiceData("alba").promptLength, 125);  // from the cache
    EXPECT_TRUE(store.isMimiEncoderAvailable());
    EXPECT_EQ(failure([&] { store.cloneVoice(std::vector<float>(24000)); }),
              "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found");
}

// A voice's prefill is made once per prompt (same bits, same prompt) and kept for the last few prompts.
TEST(PocketTtsModelStoreTests, KeepsTheVoicePrefillOfTheLastPromptsUsed) {
    sonaric::PocketTtsModelStore store(sonaric::PocketTtsModelStore::Sources{});
    std::vector<float> made;
    const auto prefixOf = [&](float value, int frames = 1) {
        const sonaric::PocketTtsVoiceData voice{std::vector<float>(static_cast<std::size_t>(frames) * 1024, value), frames};
        const auto state = store.voicePrefix(voice, [&] {
            made.push_back(value);
            auto fresh = sonaric::PocketTtsSynthesizer::emptyKVCache();
            fresh.positions[0]->fill(value);
            return fresh;
        });
        return (*state.positions[0])[0];
    };
    const float negativeZero = -0.0f;
    for (float value : {1.0f, 2.0f, 1.0f, 0.0f, negativeZero, 3.0f}) EXPECT_EQ(prefixOf(value), value);
    EXPECT_EQ(made, (std::vector<float>{1, 2, 0, negativeZero, 3}));  // -0 is another prompt than +0
    // The fifth prompt pushed out 2, used longest ago (1 was used again after it); 1 is still kept.
    EXPECT_EQ(prefixOf(1.0f), 1.0);
    EXPECT_EQ(prefixOf(2.0f), 2.0);
    EXPECT_EQ(prefixOf(2.0f, 2), 2.0);  // a longer prompt of the same values is another voice
    EXPECT_EQ(made, (std::vector<float>{1, 2, 0, negativeZero, 3, 2, 2}));
    static_assert(sonaric::PocketTtsModelStore::keptVoicePrefixes == 4);
}

TEST(PocketTtsModelStoreTests, CorruptDecoderLeavesModelsUnloadedButRepositoryKnown) {
    const TtsFixtureRepository fixture("store-corrupt");
    std::ofstream(fixture.repo() / "mimi_decoder_v2.mlmodelc" / "model.mil") << "program(1.3) {";
    sonaric::PocketTtsModelStore store({[r = fixture.repo()] { return r; }, {}});
    EXPECT_THROW(store.loadIfNeeded(), coreml::MLModelError);
    EXPECT_EQ(failure([&] { store.condStep(); }), "Model PocketTTS cond_step model not loaded not found");
    EXPECT_EQ(store.repoDir(), fixture.repo());

    // The encoder alone makes the repository known.
    sonaric::PocketTtsModelStore encoderFirst({{}, [r = fixture.repo()] { return r / "mimi_encoder.mlmodelc"; }});
    encoderFirst.loadMimiEncoderIfNeeded();
    EXPECT_EQ(encoderFirst.repoDir(), fixture.repo());
    EXPECT_EQ(encoderFirst.voiceData("alba").promptLength, 125);
    EXPECT_EQ(encoderFirst.cloneVoice(std::vector<float>(48000)).promptLength, 25);
}

TEST(PocketTtsManagerTests, RefusesSynthesisUntilInitialisedButClones) {
    const TtsFixtureRepository fixture("manager");
    int downloads = 0;
    const auto repo = fixture.repo();
    sonaric::PocketTtsManager manager("alba", {[&] { ++downloads; return repo; }, [&] { return repo / "mimi_encoder.mlmodelc"; }});
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isMimiEncoderAvailable());
    const auto output = fixture.root() / "out.wav";
    std::ofstream(output) << "keep";
    EXPECT_EQ(failure([&] { manager.synthesize("Hello there."); }), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(failure([&] { manager.synthesizeToFile("Hello there.", output); }), "Model PocketTTS model not initialized not found");
    EXPECT_EQ(std::filesystem::file_size(output), 4u);
    EXPECT_EQ(manager.cloneVoice(std::vector<float>(24000)).promptLength, 13);
    EXPECT_TRUE(manager.isMimiEncoderAvailable());

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    manager.cleanup();
    EXPECT_EQ(failure([&] { manager.synthesizeDetailed("Hello there."); }), "Model PocketTTS model not initialized not found");
    manager.initialize();
    EXPECT_EQ(downloads, 1);
    manager.setDefaultVoice("nobody");
    EXPECT_EQ(manager.defaultVoice(), "nobody");
    EXPECT_THROW(manager.synthesize("Hello there."), sonaric::PocketTtsConstantsLoader::LoadError);  // no such built-in voice
}
