#include "Sonaric/OfflineDiarizer/EmbeddingExport.hpp"

#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace sonaric {
namespace {

TimedEmbedding sample(int64_t chunk, float value) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = 1;
    e.startFrame = 2;
    e.endFrame = 5;
    e.frameWeights = {0.5f};
    e.startTime = 0.5;
    e.endTime = 1.25;
    e.embedding256 = std::vector<float>(256, value);
    e.rho128 = std::vector<double>(128, 0.25);
    return e;
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class EmbeddingExportTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("offline-export-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    AppLogger logger{"OfflineDiarizer"};
};

TEST_F(EmbeddingExportTest, WritesEveryEmbeddingWithItsClusterInOrder) {
    const auto path = (dir / "out.json").string();
    { std::ofstream(path) << "old content that is longer than nothing"; }
    exportEmbeddings({sample(0, 0.5f), sample(1, -0.5f), sample(2, 1.0f)}, {1, 0}, path, logger);
    const std::string text = readAll(path);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const auto json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(json.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& item : json[0].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime",
                                              "endTime", "embedding256", "rho128", "cluster"}));
    EXPECT_EQ(json[0]["cluster"], 1);
    EXPECT_EQ(json[1]["cluster"], 0);
    EXPECT_EQ(json[2]["cluster"], -1);
    EXPECT_EQ(json[1]["chunkIndex"], 1);
    EXPECT_EQ(json[0]["embedding256"].size(), 256u);
    EXPECT_EQ(json[0]["rho128"][0], 0.25);
    EXPECT_EQ(json[0]["endTime"], 1.25);
}

TEST_F(EmbeddingExportTest, RefusesNonFiniteValuesAndMissingFolders) {
    const auto path = dir / "bad.json";
    EXPECT_THROW(exportEmbeddings({sample(0, 1.0f), sample(1, NAN)}, {0, 0}, path.string(), logger),
                 OfflineDiarizationError);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A missing folder, and a folder where the file should be.
    std::filesystem::create_directories(dir / "taken.json");
    const std::pair<std::filesystem::path, foundation::SystemError::Case> unwritable[] = {
        {dir / "missing" / "out.json", foundation::SystemError::Case::fileNotFound},
        {dir / "taken.json", foundation::SystemError::Case::fileWriteFailed},
    };
    for (const auto& [target, errorCase] : unwritable) {
        try {
            exportEmbeddings({sample(0, 1.0f)}, {0}, target.string(), logger);
            ADD_FAILURE() << target;
        } catch (const foundation::SystemError& e) {
            EXPECT_EQ(e.errorCase(), errorCase) << target;
            EXPECT_EQ(e.domain(), foundation::SystemError::cocoaDomain);
            EXPECT_EQ(e.filePath(), target);
            EXPECT_EQ(e.description().rfind("Could not write " + target.string() + ": ", 0), 0u) << e.description();
        }
    }
}

}  // namespace
}  // namespace sonaric
