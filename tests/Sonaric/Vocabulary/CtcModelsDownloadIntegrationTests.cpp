// Fetching the CTC model repositories of both variants from a model hub on this machine, with the
// fixture models of tools/vocabulary-fixtures as their files.

#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "VocabularyTestSupport.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const fs::path fixtures = fs::path(MURMLY_TEST_FIXTURES_DIR) / "vocabulary";

struct Repository {
    CtcModelVariant variant;
    std::string hubName;
    std::string fixture;
};

class CtcModelsDownloadTest : public ::testing::TestWithParam<Repository> {
protected:
    /// The model store under a folder of its own, no hub variables of the caller.
    void SetUp() override {
        environment_.clearHubVariables();
        environment_.set("XDG_DATA_HOME", temporary_.path().string());
    }
    void start(FakeModelHub& hub) {
        hub.start();
        environment_.set("REGISTRY_URL", hub.baseURL());
    }
    /// Every file of the variant's fixture folder, at the same path in the hub's repository.
    void serveFixture(FakeModelHub& hub) {
        const auto folder = fixtures / GetParam().fixture;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.is_regular_file()) {
                hub.addFile(GetParam().hubName, fs::relative(entry.path(), folder).generic_string(), test::readFile(entry.path()));
            }
        }
    }

    test::ScopedEnvironment environment_;
    test::TemporaryFolder temporary_;
};

INSTANTIATE_TEST_SUITE_P(BothVariants, CtcModelsDownloadTest,
                         ::testing::Values(Repository{CtcModelVariant::ctc110m, "Velarion/parakeet-ctc-110m-coreml", "ctc"},
                                           Repository{CtcModelVariant::ctc06b, "Velarion/parakeet-ctc-0.6b-coreml", "ctc06b"}),
                         [](const auto& info) { return rawValue(info.param.variant); });

TEST_P(CtcModelsDownloadTest, FetchesLoadsAndRecoversADamagedCacheOnce) {
    FakeModelHub hub;
    serveFixture(hub);
    start(hub);
    const auto variant = GetParam().variant;

    const fs::path folder = CtcModels::defaultCacheDirectory(variant);
    EXPECT_EQ(folder, temporary_.path() / "Sonaric" / "Models" / folderName(variant));
    const auto models = CtcModels::downloadAndLoad(std::nullopt, variant);
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_EQ(models.vocabulary.size(), 1024u);
    EXPECT_EQ(models.variant, variant);
    // The fetched models hear what the fixture says.
    CtcKeywordSpotter spotter(models, testing::ctcFixtureBlank);
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {CustomVocabularyTerm("kube", std::nullopt, std::nullopt, std::nullopt, std::vector<int>{10, 20, 1, 4})};
    EXPECT_EQ(spotter.spotKeywords(testing::ctcRecording({10, 20, 1, 4}), vocabulary).detections.size(), 1u);

    // Present: nothing is fetched again.
    const std::size_t fetched = hub.fileRequestPaths().size();
    EXPECT_EQ(CtcModels::download(std::nullopt, variant), folder);
    EXPECT_NO_THROW(CtcModels::load(folder, variant));
    EXPECT_EQ(hub.fileRequestPaths().size(), fetched);

    // A damaged encoder in the cache: the folder is deleted and fetched once more.
    test::writeFile(folder / "AudioEncoder.mlmodelc" / "model.mil", "program(1.0)\n{\n");
    const auto reloaded = CtcModels::load(folder, variant);
    EXPECT_TRUE(reloaded.encoder != nullptr);
    EXPECT_GT(hub.fileRequestPaths().size(), fetched);
    EXPECT_EQ(test::readFile(folder / "AudioEncoder.mlmodelc" / "model.mil"),
              test::readFile(fixtures / GetParam().fixture / "AudioEncoder.mlmodelc" / "model.mil"));
}

TEST_P(CtcModelsDownloadTest, AFileTheHubCannotServeFailsTheDownload) {
    FakeModelHub hub;
    serveFixture(hub);
    hub.setFileFault(GetParam().hubName, "AudioEncoder.mlmodelc/model.mil", FakeModelHub::Fault::notFound);
    start(hub);
    EXPECT_ANY_THROW(CtcModels::downloadAndLoad(std::nullopt, GetParam().variant));
    EXPECT_FALSE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(GetParam().variant)));
}

}  // namespace
}  // namespace sonaric
