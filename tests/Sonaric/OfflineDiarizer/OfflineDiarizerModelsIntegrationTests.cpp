// Preparing the offline diarizer's models from a model hub on this machine.

#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerModels.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <fstream>
#include <set>
#include <sstream>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const std::string repo = "Velarion/speaker-diarization-coreml";
const fs::path fixtures = MURMLY_TEST_FIXTURES_DIR "/offline-diarizer";
// Debug lines are part of what these tests read; the log decides once per process.
const bool debugLogging = (::setenv("MURMLY_LOG_DEBUG", "1", 0), true);

std::string contents(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void serveFixtures(FakeModelHub& hub, bool withParameters = true) {
    for (const char* model : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fixtures / model)) {
            if (entry.is_regular_file()) {
                hub.addFile(repo, fs::relative(entry.path(), fixtures).generic_string(), contents(entry.path()));
            }
        }
    }
    if (withParameters) hub.addFile(repo, "plda-parameters.json", contents(fixtures / "plda-parameters.json"));
}

TEST(OfflineDiarizerModelsTest, PreparesFromTheHubAndRecoversFromADamagedFolder) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    serveFixtures(hub);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    const fs::path models = temporary.path() / "Models";

    // A damaged copy in the store: the segmentation folder without its compiled data.
    fs::create_directories(models / "speaker-diarization-coreml" / "Segmentation.mlmodelc");
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    test::LogCapture log;
    manager.prepareModels(models);
    ASSERT_TRUE(manager.hasModels());
    EXPECT_TRUE(fs::exists(models / "speaker-diarization-coreml" / "Segmentation.mlmodelc" / "coremldata.bin"));
    // Each stage warmed up once on silence, timed in milliseconds.
    for (const std::string stage : {"Segmentation model", "Embedding stack"}) {
        const auto lines = log.lines();
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind("OfflineDiarizer: " + stage + " prewarmed in ", 0) == 0;
        });
        ASSERT_NE(line, lines.end()) << stage;
        const std::string seconds = line->substr(("OfflineDiarizer: " + stage + " prewarmed in ").size());
        EXPECT_TRUE(std::regex_match(seconds, std::regex("[0-9]+\\.[0-9]{3}s"))) << seconds;
    }
    EXPECT_EQ(OfflineDiarizerModels::readPldaPsi(models).size(), 128u);

    // Prepared models are kept; a forced reload fetches again.
    const size_t requests = hub.fileRequestPaths().size();
    manager.prepareModels(models);
    EXPECT_EQ(hub.fileRequestPaths().size(), requests);
    manager.prepareModels(models, true);
    EXPECT_GT(hub.fileRequestPaths().size(), requests);

    std::vector<float> audio(16000 * 14);
    for (size_t t = 0; t < audio.size(); ++t) {
        audio[t] = static_cast<float>(0.3 * std::sin(2 * M_PI * 900 * static_cast<double>(t) / 16000));
    }
    const auto result = manager.process(audio);
    ASSERT_EQ(result.segments.size(), 1u);
    EXPECT_GT(result.timings->modelCompilationSeconds, 0.0);
}

TEST(OfflineDiarizerModelsTest, AWarmUpThatCannotRunKeepsTheCache) {
    // A window too long to count makes both warm-ups fail: that is logged, the fetched models
    // stay in place, nothing is fetched twice, and the run itself refuses the configuration.
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    serveFixtures(hub);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    const fs::path models = temporary.path() / "Models";
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.windowDurationSeconds = 1e15;
    OfflineDiarizerManager manager(config);
    test::LogCapture log;
    manager.prepareModels(models);
    ASSERT_TRUE(manager.hasModels());
    const std::string outOfRange = "Invalid configuration: samplesPerWindow is out of range";
    EXPECT_TRUE(log.contains("OfflineDiarizer: Segmentation prewarm skipped: " + outOfRange));
    EXPECT_TRUE(log.contains("OfflineDiarizer: Embedding prewarm skipped: " + outOfRange));
    EXPECT_FALSE(log.contains("OfflineDiarizer: Attempting fallback download and compilation"));
    const auto fetched = hub.fileRequestPaths();
    const size_t requests = fetched.size();
    EXPECT_EQ(std::set<std::string>(fetched.begin(), fetched.end()).size(), requests);  // each file fetched once
    EXPECT_TRUE(fs::exists(models / "speaker-diarization-coreml" / "Segmentation.mlmodelc" / "coremldata.bin"));
    try {
        manager.process(std::vector<float>(16000, 0.1f));
        ADD_FAILURE();
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::invalidConfiguration);
    }
    EXPECT_EQ(hub.fileRequestPaths().size(), requests);
}

TEST(OfflineDiarizerModelsTest, AMissingParameterFileFailsTheLoad) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    serveFixtures(hub, false);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    OfflineDiarizerManager manager(OfflineDiarizerConfig::defaultConfig());
    try {
        manager.prepareModels(temporary.path());
        ADD_FAILURE();
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "Processing failed: PLDA parameters file not found in " + temporary.path().string());
    }
    EXPECT_FALSE(manager.hasModels());
}

}  // namespace
}  // namespace sonaric
