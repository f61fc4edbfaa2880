// Loading the Sortformer model through the model store from a hub on this machine, and from a
// local model package.

#include "SortformerTestSupport.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "Sonaric/Diarizer/SortformerError.hpp"
#include "tests/support/FakeModelHub.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;
using namespace sortformertest;

const std::string repo = "Velarion/diar-streaming-sortformer-coreml";

void serveFixtureModels(FakeModelHub& hub) {
    for (const auto& preset : presets()) {
        const std::string name = std::string(preset.name) + ".mlmodelc";
        const fs::path folder = fixtureFolder() / name;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            hub.addFile(repo, name + "/" + fs::relative(entry.path(), folder).string(), test::readFile(entry.path()));
        }
    }
}

TEST(SortformerModelsStoreTest, EachPresetLoadsItsModelAndOtherGeometriesNone) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    serveFixtureModels(hub);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());

    // A geometry no model was made for fails before anything is fetched.
    auto odd = SortformerConfig::defaults();
    odd.fifoLen = 64;
    try {
        SortformerModels::downloadAndLoad(odd, temporary.path());
        ADD_FAILURE() << "loaded a model for an unsupported configuration";
    } catch (const SortformerError& e) {
        EXPECT_EQ(e.description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(temporary.path() / "sortformer"));

    for (const auto& preset : presets()) {
        const auto models = SortformerModels::downloadAndLoad(preset.config, temporary.path());
        EXPECT_EQ(models.mainModel->url(), temporary.path() / "sortformer" / (std::string(preset.name) + ".mlmodelc"));
        EXPECT_GE(models.compilationDuration, 0);
        const auto out = models.runMainModel({}, 0, {}, 0, {}, 0);
        EXPECT_EQ(out.chunkLength, 0);
    }
}

TEST(SortformerModelsStoreTest, LocalPackagesAreCompiledAndLoaded) {
    const fs::path package = fixtureFolder() / "package" / "SortformerV2.mlpackage";
    SortformerDiarizer d;
    EXPECT_THROW(d.initialize(fixtureFolder() / "package" / "Missing.mlpackage"), std::exception);
    EXPECT_FALSE(d.isAvailable());
    d.initialize(package);
    EXPECT_TRUE(d.isAvailable());
    // The package runs like its compiled twin.
    const auto samples = recording();
    auto twin = SortformerDiarizer();
    twin.initialize(fixtureModels("SortformerV2", SortformerConfig::defaults()));
    const auto a = d.processComplete(samples);
    const auto b = twin.processComplete(samples);
    EXPECT_EQ(a.framePredictions(), b.framePredictions());
    const auto models = SortformerModels::load(SortformerConfig::defaults(), package);
    EXPECT_GE(models.compilationDuration, 0);
    EXPECT_EQ(models.mainModel->configuration().computeUnits, coreml::MLComputeUnits::all);
}

}  // namespace
}  // namespace sonaric
