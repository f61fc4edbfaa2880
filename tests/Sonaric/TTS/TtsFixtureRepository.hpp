#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Compute/PreparedWeights.hpp"
#include "Sonaric/TTS/PocketTtsConstantsLoader.hpp"
#include "Sonaric/TTS/PocketTtsModelStore.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

// The fixture synthesis repository in a temporary folder: the committed models and constants, plus
// the text embedding table and the built-in voice "alba", which are too large to commit and are
// made here from the same formulas as tools/tts-fixtures/make_tts_fixtures.py.
class TtsFixtureRepository {
public:
    static std::filesystem::path source() { return std::filesystem::path(MURMLY_TEST_FIXTURES_DIR) / "tts" / "pocket-tts"; }

    explicit TtsFixtureRepository(const std::string& tag) {
        root_ = std::filesystem::temp_directory_path() / ("tts-fixture-" + tag + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        repo_ = root_ / "pocket-tts";
        std::filesystem::create_directories(root_);
        std::filesystem::copy(source(), repo_, std::filesystem::copy_options::recursive);
        writeFloats(repo_ / "constants_bin" / "text_embed_table.bin", 4001 * 1024, [](long i) { return ((i * 37) % 101 - 50) / 500.0; });
        writeFloats(repo_ / "constants_bin" / "alba_audio_prompt.bin", 125 * 1024, [](long i) { return ((i * 13) % 89 - 44) / 440.0; });
    }
    ~TtsFixtureRepository() { std::filesystem::remove_all(root_); }

    const std::filesystem::path& repo() const { return repo_; }
    const std::filesystem::path& root() const { return root_; }

    std::shared_ptr<sonaric::PocketTtsModelStore> store() const {
        const auto repo = repo_;
        return std::make_shared<sonaric::PocketTtsModelStore>(sonaric::PocketTtsModelStore::Sources{
            [repo] { return repo; }, [repo] { return repo / "mimi_encoder.mlmodelc"; }});
    }

    template <typename Formula>
    static void writeFloats(const std::filesystem::path& path, long count, Formula formula) {
        std::vector<float> values(static_cast<std::size_t>(count));
        for (long i = 0; i < count; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(formula(i));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(values.data()), count * 4);
    }

    /// The first `frames` frames of the built-in voice, as a cloned voice would come.
    sonaric::PocketTtsVoiceData shortVoice(int frames) const {
        auto voice = sonaric::PocketTtsConstantsLoader::loadVoice("alba", repo_);
        voice.audioPrompt.resize(static_cast<std::size_t>(frames) * 1024);
        voice.promptLength = frames;
        return voice;
    }

    static nlohmann::json referenceCases() {
        std::ifstream file(std::string(MURMLY_TEST_FIXTURES_DIR) + "/tts/synthesis_reference.json");
        return nlohmann::json::parse(file)["cases"];
    }

    /// Synthesises a reference case with its voice, temperature and seed, without de-essing.
    sonaric::PocketTtsSynthesizer::SynthesisResult synthesize(const std::shared_ptr<sonaric::PocketTtsModelStore>& store,
                                                             const nlohmann::json& reference) const {
        sonaric::PocketTtsSynthesizer::SynthesisResult result;
        const auto text = reference["text"].get<std::string>();
        const auto temperature = reference["temperature"].get<float>();
        const auto seed = reference["seed"].get<std::uint64_t>();
        sonaric::PocketTtsSynthesizer::withModelStore(store, [&] {
            result = reference["voice"].is_string()
                         ? sonaric::PocketTtsSynthesizer::synthesize(text, reference["voice"].get<std::string>(), temperature, seed, false)
                         : sonaric::PocketTtsSynthesizer::synthesize(text, shortVoice(reference["voice"].get<int>()), temperature, seed, false);
        });
        return result;
    }

    /// The samples equal the torch reference's within 1e-4 (checked at 64 leading and every 211th
    /// sample). With BF16 products each generated latent is fed back into the next step, so the
    /// small product errors compound over the frames: the frame count and end-of-speech step stay
    /// exact while samples move by up to a few 1e-2.
    static void expectMatchesReference(const sonaric::PocketTtsSynthesizer::SynthesisResult& result, const nlohmann::json& expected) {
        const bool reduced = compute::reducedPrecisionPrepared();
        const double sampleTolerance = reduced ? 0.1 : 1e-4;
        const double sumTolerance = reduced ? 2.0 : 1e-2;
        ASSERT_EQ(result.frameCount, expected["frameCount"].get<int>());
        ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(result.frameCount) * 1920);
        const auto head = expected["samplesHead"].get<std::vector<float>>();
        for (std::size_t i = 0; i < head.size(); ++i) EXPECT_NEAR(result.samples[i], head[i], sampleTolerance) << "sample " << i;
        const auto every = expected["samplesEvery211"].get<std::vector<float>>();
        for (std::size_t i = 0; i < every.size(); ++i) EXPECT_NEAR(result.samples[i * 211], every[i], sampleTolerance) << "sample " << i * 211;
        double sum = 0;
        for (const float v : result.samples) sum += v;
        EXPECT_NEAR(sum, expected["sampleSum"].get<double>(), sumTolerance);
        const auto& eos = expected["eosSteps"];
        if (eos.back().is_null()) EXPECT_FALSE(result.eosStep);
        else EXPECT_EQ(result.eosStep, eos.back().get<int>());
    }

private:
    std::filesystem::path root_;
    std::filesystem::path repo_;
};
