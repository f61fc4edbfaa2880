#include "Murmly/Engines/WhisperEngine.hpp"
#include "Murmly/Core/MurmlyError.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace murmly {
namespace {

namespace fs = std::filesystem;

const fs::path tinyModel = fs::path(MURMLY_TEST_FIXTURES_DIR) / "whisper" / "tiny-80-f16.bin";

std::vector<float> tone(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
    return samples;
}

WhisperEngine engineWith(std::optional<fs::path> file) {
    return WhisperEngine([file](const std::string&) { return file; });
}

TEST(WhisperEngineTest, TranscribesWithTheTinyModelAndReportsTheLanguage) {
    auto engine = engineWith(tinyModel);
    EXPECT_FALSE(engine.isModelLoaded());
    engine.loadModel("whisper-large-v3-turbo");
    EXPECT_TRUE(engine.isModelLoaded());
    EXPECT_EQ(engine.loadedModelId(), "whisper-large-v3-turbo");

    // The fixture's decoder always speaks the same two segments; "auto" reports the detected
    // language, a given code is reported unchanged.
    const auto automatic = engine.transcribe(tone(32000), "auto");
    EXPECT_EQ(automatic.text, "Hello world. Grüße");
    EXPECT_EQ(automatic.language, "de");
    EXPECT_EQ(automatic.engineName, "Whisper");
    EXPECT_DOUBLE_EQ(automatic.audioDuration, 2.0);  // the appended second of silence is not counted
    EXPECT_GE(automatic.transcriptionDuration, 0.0);

    const auto french = engine.transcribe(tone(16000), "fr");
    EXPECT_EQ(french.language, "fr");
    EXPECT_EQ(french.text, automatic.text);

    // A code the model does not know fails cleanly.
    try {
        engine.transcribe(tone(16000), "xx");
        FAIL() << "an unknown language was accepted";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::transcriptionFailed);
        EXPECT_EQ(error.description().rfind("Transcription failed: whisper_full returned error code ", 0), 0u);
    }
}

TEST(WhisperEngineTest, MissingAndBrokenModelsFailWithTheirErrors) {
    auto missing = engineWith(std::nullopt);
    try {
        missing.loadModel("whisper-large-v3-turbo");
        FAIL();
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.description(),
                  "Model 'whisper-large-v3-turbo' is not downloaded. Please download it in Settings.");
    }
    try {
        missing.transcribe(tone(100), "auto");
        FAIL();
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error, MurmlyError::modelNotDownloaded("Whisper model"));
    }

    // A file that is not a model: the load fails and an earlier model is gone too.
    const fs::path broken = fs::temp_directory_path() / ("broken-" + std::to_string(::getpid()) + ".bin");
    std::ofstream(broken) << "<html>404 Not Found</html>";
    std::optional<fs::path> file = tinyModel;
    WhisperEngine engine([&file](const std::string&) { return file; });
    engine.loadModel("whisper-large-v3-turbo");
    file = broken;
    try {
        engine.loadModel("whisper-large-v3-turbo");
        FAIL();
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error, MurmlyError::transcriptionFailed("Failed to load whisper model at " + broken.string()));
    }
    EXPECT_FALSE(engine.isModelLoaded());
    fs::remove(broken);
}

}  // namespace
}  // namespace murmly
