#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/ParakeetEngine.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "ParakeetDictationAudio.hpp"
#include "Platform/Foundation/FileLocations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace murmly {
namespace {

namespace fs = std::filesystem;

const fs::path fixtureModel = fs::path(MURMLY_TEST_FIXTURES_DIR) / "parakeet" / ModelManager::parakeetFolderName;

// One engine for the file: loading the models is the slow part. Its models come from the shipped
// copy that a model manager installs into the (private) toolkit folder on creation.
class ParakeetEngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager_ = new ModelManager({foundation::FileLocations::applicationSupport(), fixtureModel});
        engine_ = new ParakeetEngine([] {
            ++loads_;  // runs once per load that is not skipped as already done
            manager_->waitForBundledInstall();
        });
    }
    static void TearDownTestSuite() {
        delete engine_;
        delete manager_;
    }
    static ModelManager* manager_;
    static ParakeetEngine* engine_;
    static std::atomic<int> loads_;
};
ModelManager* ParakeetEngineTest::manager_ = nullptr;
ParakeetEngine* ParakeetEngineTest::engine_ = nullptr;
std::atomic<int> ParakeetEngineTest::loads_{0};

TEST_F(ParakeetEngineTest, WithoutALoadTranscribingFailsAsNotDownloaded) {
    ParakeetEngine unloaded([] {});
    EXPECT_FALSE(unloaded.isModelLoaded());
    try {
        unloaded.transcribe(std::vector<float>(16000), "auto");
        FAIL();
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error, MurmlyError::modelNotDownloaded("Parakeet model"));
    }
}

TEST_F(ParakeetEngineTest, LoadsOnceEvenWhenTwoLoadsStartTogether) {
    // The launch load and a first dictation: both wait for the install, one loads.
    std::thread other([] { engine_->loadModel("parakeet-tdt-v2"); });
    engine_->loadModel("parakeet-tdt-v2");
    other.join();
    EXPECT_TRUE(engine_->isModelLoaded());
    EXPECT_EQ(loads_, 1);
    EXPECT_TRUE(fs::exists(manager_->sonaricModelsDirectory() / ModelManager::parakeetFolderName / "Encoder.mlmodelc"));
}

TEST_F(ParakeetEngineTest, TranscribesTheSentenceWhereverItsFramesStart) {
    engine_->loadModel("parakeet-tdt-v2");
    const auto sentence = test::parakeetDictationAudio();
    // Audio from a sound server starts anywhere within an encoder frame of 1280 samples.
    for (const std::size_t offset : {0u, 160u, 413u, 640u, 1000u, 1279u}) {
        std::vector<float> shifted(offset, 0.0f);
        shifted.insert(shifted.end(), sentence.begin(), sentence.end());
        const auto result = engine_->transcribe(shifted, "auto");
        EXPECT_EQ(result.text, test::parakeetDictationText()) << "offset " << offset;
        EXPECT_EQ(result.language, "en");
        EXPECT_EQ(result.engineName, "Parakeet");
        EXPECT_DOUBLE_EQ(result.audioDuration, static_cast<double>(shifted.size()) / 16000.0);
    }
}

TEST_F(ParakeetEngineTest, AShortRecordingIsPaddedAndTheLanguageIsReportedAsAsked) {
    engine_->loadModel("parakeet-tdt-v2");
    // Half a second: the recogniser alone refuses anything under one second.
    const auto word = test::parakeetDictationAudio(1, 0);
    const std::vector<float> short_(word.begin(), word.begin() + 8000);
    const auto result = engine_->transcribe(short_, "fr");
    EXPECT_EQ(result.language, "fr");
    EXPECT_DOUBLE_EQ(result.audioDuration, 0.5);
    EXPECT_EQ(result.text, "hel");  // the first syllable of the sentence

    EXPECT_DOUBLE_EQ(engine_->transcribe(std::vector<float>(48000), "de").audioDuration, 3.0);
}

}  // namespace
}  // namespace murmly
