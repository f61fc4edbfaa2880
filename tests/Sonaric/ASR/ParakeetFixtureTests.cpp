// Whole transcriptions through the four Parakeet-shaped fixture models: the recordings of
// scores.json are synthesised, transcribed and compared with what an independent NumPy run of
// the same networks and decoding gives (tools/parakeet/make_parakeet_fixtures.py).

#include "AsrTestSupport.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/AsrManager.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sonaric {
namespace {

using namespace sonaric::testing;

class ParakeetFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TemporaryFolder();
        const auto modelFolder = copyFixtureModels(folder_->path());
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        models_ = new AsrModels(AsrModels::load(modelFolder, configuration));
    }
    static void TearDownTestSuite() {
        delete models_;
        delete folder_;
    }

    static const nlohmann::json& recording(const std::string& name) {
        for (const auto& r : fixtureScores()["recordings"]) {
            if (r["name"] == name) return r;
        }
        throw std::runtime_error("no recording " + name);
    }

    /// Text, tokens, frames and probabilities as the reference decoded them.
    static void expectMatchesReference(const ASRResult& result, const nlohmann::json& reference, double probabilityTolerance) {
        EXPECT_EQ(result.text, reference["text"].get<std::string>());
        ASSERT_TRUE(result.tokenTimings);
        const auto& tokens = reference["tokens"];
        ASSERT_EQ(result.tokenTimings->size(), tokens.size());
        float sum = 0;
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            const TokenTiming& timing = (*result.tokenTimings)[k];
            SCOPED_TRACE("token " + std::to_string(k));
            EXPECT_EQ(timing.tokenId, tokens[k]["token"].get<int>());
            EXPECT_NEAR(timing.startTime, tokens[k]["frame"].get<int>() * 0.08, 1e-9);
            EXPECT_NEAR(timing.confidence, tokens[k]["probability"].get<double>(), probabilityTolerance);
            const double nextStart = k + 1 < tokens.size() ? tokens[k + 1]["frame"].get<int>() * 0.08 : 0.0;
            EXPECT_NEAR(timing.endTime, std::max(timing.startTime + 0.08, nextStart), 1e-9);
            sum += tokens[k]["probability"].get<float>();
        }
        EXPECT_NEAR(result.confidence, std::clamp(sum / static_cast<float>(tokens.size()), 0.1f, 1.0f), probabilityTolerance);
        EXPECT_DOUBLE_EQ(result.duration, reference["samples"].get<double>() / 16000.0);
    }

    static TemporaryFolder* folder_;
    static AsrModels* models_;
};

TemporaryFolder* ParakeetFixtureTest::folder_ = nullptr;
AsrModels* ParakeetFixtureTest::models_ = nullptr;

TEST_F(ParakeetFixtureTest, LoadsTheFourModelsAndTheVocabulary) {
    EXPECT_EQ(models_->vocabulary.size(), 8192u);
    EXPECT_EQ(models_->vocabulary.at(7883), ".");
    EXPECT_EQ(models_->preprocessor->modelDescription().inputNames, (std::vector<std::string>{"audio_signal", "audio_length"}));
    EXPECT_EQ(models_->encoder->modelDescription().outputNames, (std::vector<std::string>{"encoder", "encoder_length"}));
    EXPECT_EQ(models_->configuration.computeUnits, coreml::MLComputeUnits::cpuOnly);
}

TEST_F(ParakeetFixtureTest, SinglePassRecordingsMatchTheReference) {
    AsrManager manager;
    manager.initialize(*models_);
    for (const char* name : {"five_seconds", "fifteen_seconds"}) {
        SCOPED_TRACE(name);
        const auto& reference = recording(name);
        const ASRResult result = manager.transcribe(synthesiseRecording(reference), AudioSource::microphone);
        // BF16 products (8 significant bits per operand) move probabilities by a few 1e-3.
        expectMatchesReference(result, reference, compute::reducedPrecisionPrepared() ? 1e-2 : 1e-4);
    }
}

TEST_F(ParakeetFixtureTest, LongRecordingIsTranscribedInChunksInMemoryAndFromAFile) {
    AsrManager manager;
    manager.initialize(*models_);
    const auto& reference = recording("seventy_seconds");
    const std::vector<float> samples = synthesiseRecording(reference);
    // Chunks restart the prediction network, whose small part in the probabilities then differs.
    expectMatchesReference(manager.transcribe(samples, AudioSource::microphone), reference, 0.01);

    const auto file = folder_->path() / "seventy.wav";
    {
        audio::AudioFile writer(file, audio::AudioFileType::wavFloat32, 16000, 1);
        auto buffer = audio::AudioPCMBuffer::make(*audio::AudioFormat::makeStandard(16000, 1),
                                                  static_cast<audio::AudioFrameCount>(samples.size()));
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
        buffer->setFrameLength(static_cast<audio::AudioFrameCount>(samples.size()));
        writer.write(*buffer);
    }
    expectMatchesReference(manager.transcribe(file, AudioSource::microphone), reference, 0.01);
}

TEST_F(ParakeetFixtureTest, UnusableAudioGivesTheRecogniserErrors) {
    AsrManager manager;
    manager.initialize(*models_);
    std::vector<float> withNaN(32000, 0.1f);
    withNaN[12345] = std::nanf("");
    std::vector<float> withInfinity(32000, 0.0f);
    withInfinity.back() = INFINITY;
    const std::vector<std::vector<float>> cases{{}, std::vector<float>(15999, 0.1f), withNaN, withInfinity};
    for (const auto& samples : cases) {
        try {
            manager.transcribe(samples, AudioSource::microphone);
            ADD_FAILURE() << "no error for " << samples.size() << " samples";
        } catch (const ASRError& e) {
            EXPECT_EQ(e.errorCase(), ASRError::Case::invalidAudioData);
        }
    }
    // The recogniser still works afterwards.
    const auto& reference = recording("five_seconds");
    EXPECT_EQ(manager.transcribe(synthesiseRecording(reference), AudioSource::microphone).text, reference["text"].get<std::string>());
}

}  // namespace
}  // namespace sonaric
