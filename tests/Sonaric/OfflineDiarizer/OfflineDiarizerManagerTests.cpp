#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineEmbeddingExtractor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace sonaric {
namespace {

const std::filesystem::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";

OfflineDiarizerModels fixtureModels() {
    OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(fixtures / "Segmentation.mlmodelc");
    models.fbankModel = coreml::MLModel::load(fixtures / "FBank.mlmodelc");
    models.embeddingModel = coreml::MLModel::load(fixtures / "Embedding.mlmodelc");
    models.pldaRhoModel = coreml::MLModel::load(fixtures / "PldaRho.mlmodelc");
    models.pldaPsi = OfflineDiarizerModels::readPldaPsi(fixtures);
    models.compilationDuration = 0.25;
    return models;
}

struct Turn {
    double frequency, start, end;
};

// The fixture speakers are tones: 300 Hz, 900 Hz and 2000 Hz.
std::vector<float> recording(const std::vector<Turn>& turns, double seconds) {
    std::vector<float> audio(static_cast<size_t>(seconds * 16000), 0.0f);
    for (const auto& turn : turns) {
        for (auto t = static_cast<size_t>(turn.start * 16000); t < static_cast<size_t>(turn.end * 16000); ++t) {
            audio[t] += static_cast<float>(0.3 * std::sin(2 * M_PI * turn.frequency * static_cast<double>(t) / 16000));
        }
    }
    return audio;
}

TEST(OfflineDiarizerManagerTest, DiarizesThreeSpeakersWithAnOverlap) {
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    manager.initialize(fixtureModels());
    const auto result = manager.process(recording({{300, 0, 12}, {900, 11, 24}, {2000, 25, 38}}, 40));
    }
    ASSERT_EQ(result.segments.size(), 3u);
    const double frame = 10.0 / 589;
    EXPECT_NEAR(result.segments[0].startTimeSeconds, 0.0, 2 * frame);
    EXPECT_NEAR(result.segments[1].endTimeSeconds, 24.0, 2 * frame);
    EXPECT_NEAR(result.segments[2].startTimeSeconds, 25.0, 2 * frame);
    EXPECT_NEAR(result.segments[2].endTimeSeconds, 38.0, 2 * frame);
    EXPECT_NE(result.segments[0].speakerId, result.segments[1].speakerId);
    EXPECT_NE(result.segments[1].speakerId, result.segments[2].speakerId);
    EXPECT_NE(result.segments[0].speakerId, result.segments[2].speakerId);
    ASSERT_TRUE(result.timings.has_value());
    EXPECT_EQ(result.timings->modelCompilationSeconds, 0.25);
    EXPECT_GE(result.timings->postProcessingSeconds, 0.0);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);
}

}  // namespace
}  // namespace sonaric
