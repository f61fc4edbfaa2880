// Finding, validating and loading the Parakeet model files, and reading their vocabulary.

#include "AsrTestSupport.hpp"

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace sonaric {
namespace {

using namespace sonaric::testing;
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

/// Sets an environment variable for the scope of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AsrModelsTest, ReadsTheVocabularyObject) {
    TemporaryFolder folder;
    const fs::path repository = folder.path() / "parakeet-tdt-0.6b-v3-coreml";
    const fs::path file = repository / "parakeet_vocab.json";
    struct Case {
        std::string text;
        AsrModels::Vocabulary expected;
    };
    const std::vector<Case> cases{
        {R"({"0": "a", "+1": "b", "x": "c", "2": "d", "-3": "e", "99999999999999999999": "f", "": "g", "4 ": "h"})",
         {{0, "a"}, {1, "b"}, {2, "d"}, {-3, "e"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 5})", {}},
    };
    for (const Case& c : cases) {
        writeFile(file, c.text);
        EXPECT_EQ(AsrModels::loadVocabulary(repository, AsrModelVersion::v3), c.expected) << c.text;
    }
    writeFile(file, "{not json");
    try {
        AsrModels::loadVocabulary(repository, AsrModelVersion::v3);
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.description(), "Failed to load ASR models: Vocabulary parsing failed");
    }
    fs::remove(file);
    try {
        AsrModels::loadVocabulary(repository, AsrModelVersion::v3);
        ADD_FAILURE();
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.errorCase(), AsrModelsError::Case::modelNotFound);
        EXPECT_EQ(e.url(), file);
    }
}

TEST(AsrModelsTest, PresenceNeedsTheModelsAndTheVocabulary) {
    TemporaryFolder folder;
    const fs::path v2 = folder.path() / "parakeet-tdt-0.6b-v2-coreml";
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}) {
        fs::create_directories(v2 / name);
    }
    EXPECT_FALSE(AsrModels::modelsExist(v2, AsrModelVersion::v2));
    writeFile(v2 / "parakeet_vocab.json", "{}");
    EXPECT_TRUE(AsrModels::modelsExist(v2, AsrModelVersion::v2));
    // The version is guessed from the path, whatever its case; a path naming neither means v3.
    EXPECT_TRUE(AsrModels::modelsExist(folder.path() / "PARAKEET-TDT-0.6B-v2-CoreML"));
    EXPECT_FALSE(AsrModels::modelsExist(folder.path() / "somewhere"));
    EXPECT_EQ(AsrModels::inferVersion("/x/Parakeet-TDT-0.6b-V3-coreml"), AsrModelVersion::v3);
    EXPECT_EQ(AsrModels::inferVersion("/x/other"), std::nullopt);
}

TEST(AsrModelsTest, Configurations) {
    EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
    {
        ScopedEnvironment ci("CI", "");
        EXPECT_EQ(AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::encoder, false).computeUnits, coreml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(AsrModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    }
    ScopedEnvironment noCi("CI", nullptr);
    const auto configuration = AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::joint, false);
    EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);
    ScopedEnvironment dataHome("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(AsrModels::defaultCacheDirectory(), fs::path("/data/home/Sonaric/Models/parakeet-tdt-0.6b-v3-coreml"));
    EXPECT_EQ(AsrModels::defaultCacheDirectory(AsrModelVersion::v2), fs::path("/data/home/Sonaric/Models/parakeet-tdt-0.6b-v2-coreml"));
}

TEST(AsrModelsTest, LoadsBesideTheGivenFolderWithThePreprocessorOnTheCpu) {
    TemporaryFolder folder;
    copyFixtureModels(folder.path());
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
    // A folder of another name: the files are read from the version's folder beside it.
    const AsrModels models = AsrModels::load(folder.path() / "elsewhere", configuration);
    EXPECT_EQ(models.preprocessor->coreMLModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
    for (const auto& model : {models.encoder, models.decoder, models.joint}) {
        EXPECT_EQ(model->coreMLModel()->configuration().computeUnits, coreml::MLComputeUnits::cpuAndGPU);
    }
    EXPECT_EQ(models.version, AsrModelVersion::v3);
    EXPECT_TRUE(models.usesSplitFrontend());
    // A download of a complete folder fetches nothing.
    EXPECT_EQ(AsrModels::download(folder.path() / "parakeet-tdt-0.6b-v3-coreml"), folder.path() / "parakeet-tdt-0.6b-v3-coreml");

    // Without the vocabulary the set is incomplete: the store goes to fetch it (here from an
    // address where nothing answers) and the load fails.
    fs::remove(folder.path() / "parakeet-tdt-0.6b-v3-coreml" / "parakeet_vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(folder.path() / "parakeet-tdt-0.6b-v3-coreml"));
    ScopedEnvironment registry("REGISTRY_URL", "http://127.0.0.1:9");
    EXPECT_ANY_THROW(AsrModels::load(folder.path() / "parakeet-tdt-0.6b-v3-coreml", configuration));
}

TEST(AsrModelsTest, ValidatesTheDefaultFolderByLoading) {
    TemporaryFolder folder;
    ScopedEnvironment dataHome("XDG_DATA_HOME", folder.path().c_str());
    EXPECT_FALSE(AsrModels::isModelValid());
    const fs::path models = copyFixtureModels(folder.path() / "Sonaric" / "Models");
    EXPECT_TRUE(AsrModels::isModelValid());
    writeFile(models / "Decoder.mlmodelc" / "model.mil", "program(1.3) { nonsense");
    EXPECT_FALSE(AsrModels::isModelValid());
}

TEST(AsrModelsTest, ForcedDownloadRemovesOnlyTheRepositoryFolder) {
    TemporaryFolder folder;
    copyFixtureModels(folder.path());
    writeFile(folder.path() / "mine" / "keep.txt", "mine");
    // Nothing answers on this address, so the fetch after the removal fails at once.
    ScopedEnvironment registry("REGISTRY_URL", "http://127.0.0.1:9");
    EXPECT_ANY_THROW(AsrModels::download(folder.path() / "mine", true));
    EXPECT_TRUE(fs::exists(folder.path() / "mine" / "keep.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "parakeet-tdt-0.6b-v3-coreml" / "Encoder.mlmodelc"));
}

}  // namespace
}  // namespace sonaric
