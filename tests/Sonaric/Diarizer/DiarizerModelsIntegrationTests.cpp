// Fetching the online diarizer's two models through the model store from a hub on this machine,
// loading them from folders directly, and mending a damaged cache.

#include "DiarizerTestSupport.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "tests/support/FakeModelHub.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const std::string repo = "Velarion/speaker-diarization-coreml";

void serveFixtureModels(FakeModelHub& hub) {
    for (const auto& name : DiarizerModels::requiredModelNames()) {
        const fs::path folder = diarizertest::fixtureFolder() / name;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repo, name + "/" + fs::relative(entry.path(), folder).string(), test::readFile(entry.path()));
        }
    }
}

TEST(DiarizerModelsTest, NamesFoldersAndConfiguration) {
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::vector<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
    EXPECT_EQ(DiarizerModels::defaultCacheDirectory().filename(), "speaker-diarization-coreml");
    EXPECT_EQ(DiarizerModels::defaultCacheDirectory().parent_path().filename(), "Models");
    test::ScopedEnvironment environment;
    environment.unset("CI");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
    EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    environment.set("CI", "");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
}

TEST(DiarizerModelsTest, LocalLoadFailsWithTheLoadersError) {
    test::TemporaryFolder temporary;
    EXPECT_ANY_THROW(DiarizerModels::load(temporary.path() / "missing.mlmodelc",
                                          diarizertest::fixtureFolder() / "wespeaker_v2.mlmodelc"));
}

TEST(DiarizerModelsDownloadTest, FetchesBothModelsIntoTheRepositoryFolder) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    environment.set("CI", "1");
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    serveFixtureModels(hub);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());

    const fs::path folder = temporary.path() / "Models" / "speaker-diarization-coreml";
    const auto models = DiarizerModels::download(folder);
    ASSERT_NE(models.segmentationModel, nullptr);
    ASSERT_NE(models.embeddingModel, nullptr);
    EXPECT_GE(models.compilationDuration, 0);
    EXPECT_EQ(models.segmentationModel->url(), folder / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(models.embeddingModel->configuration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "weights" / "weight.bin"));

    // A damaged cached model: the folder is deleted, fetched again and loaded.
    test::writeFile(folder / "wespeaker_v2.mlmodelc" / "model.mil", "program(1.0)\n{\n");
    test::LogCapture log;
    const auto again = DiarizerModels::load(folder);
    EXPECT_NE(again.embeddingModel, nullptr);
    EXPECT_TRUE(log.contains("DownloadUtils: Deleting cache and re-downloading\u2026"));
    EXPECT_EQ(test::readFile(folder / "wespeaker_v2.mlmodelc" / "model.mil"),
              test::readFile(diarizertest::fixtureFolder() / "wespeaker_v2.mlmodelc" / "model.mil"));

    // The same folder named with a trailing slash is the same cache: nothing fetched, no nested copy.
    const auto requests = hub.fileRequestPaths().size();
    const auto slashed = DiarizerModels::load(folder.string() + "/");
    EXPECT_EQ(slashed.segmentationModel->url(), folder / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(hub.fileRequestPaths().size(), requests);
    EXPECT_FALSE(fs::exists(folder / "speaker-diarization-coreml"));
}

}  // namespace
}  // namespace sonaric
