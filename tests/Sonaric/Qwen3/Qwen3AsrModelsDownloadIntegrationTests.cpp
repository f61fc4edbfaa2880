// Fetching the Qwen3 models from a model hub on this machine.

#include "Sonaric/Qwen3/Qwen3AsrModels.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const std::string qwen3Repo = "Velarion/qwen3-asr-0.6b-coreml";
const std::string subPath = "qwen3-asr-0.6b-coreml-f32/";

TEST(Qwen3AsrModelsDownloadTest, FetchesIntoTheStoreFolderOnlyWhenSomethingIsMissingOrForced) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    environment.set("XDG_DATA_HOME", temporary.path().string());
    FakeModelHub hub;
    for (const char* name : {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc"})
        for (const auto& [path, content] : test::modelFiles(name)) hub.addFile(qwen3Repo, subPath + path, content);
    hub.addFile(qwen3Repo, subPath + "qwen3_asr_embeddings.bin", "table");
    hub.addFile(qwen3Repo, subPath + "vocab.json", R"({"a": 0})");
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());

    const fs::path defaultFolder = Qwen3AsrModels::defaultDirectory();
    EXPECT_EQ(defaultFolder, temporary.path() / "Sonaric" / "Models" / "qwen3-asr-0.6b-coreml" / "f32");
    EXPECT_EQ(Qwen3AsrModels::download(), defaultFolder);
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder));
    EXPECT_EQ(test::readFile(defaultFolder / "vocab.json"), R"({"a": 0})");

    // Present: no request at all.
    const std::size_t fetched = hub.fileRequestPaths().size();
    EXPECT_EQ(Qwen3AsrModels::download(defaultFolder, false), defaultFolder);
    EXPECT_EQ(hub.fileRequestPaths().size(), fetched);

    // Forced: the folder goes and everything is fetched again.
    test::writeFile(defaultFolder / "stale.txt", "old");
    EXPECT_EQ(Qwen3AsrModels::download(defaultFolder, true), defaultFolder);
    EXPECT_FALSE(fs::exists(defaultFolder / "stale.txt"));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder));
    EXPECT_GT(hub.fileRequestPaths().size(), fetched);

    // Another folder is returned as given while the store fills its own folder.
    const fs::path other = temporary.path() / "elsewhere";
    fs::remove_all(defaultFolder);
    EXPECT_EQ(Qwen3AsrModels::download(other, false), other);
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(Qwen3AsrModels::modelsExist(defaultFolder));
}

}  // namespace
}  // namespace sonaric
