#include <gtest/gtest.h>

#include "Sonaric/TTS/PocketTTSError.hpp"
#include "Sonaric/TTS/PocketTtsResourceDownloader.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

using sonaric::PocketTtsResourceDownloader;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "Velarion/pocket-tts-coreml";

class PocketTtsResourceDownloaderTests : public ::testing::Test {
protected:
    void SetUp() override {
        environment_.clearHubVariables();
        environment_.set("HOME", home_.path().string());
        repo_ = home_.path() / ".cache" / "sonaric" / "Models" / "pocket-tts";
        for (const char* entry : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc",
                                  "constants_bin"}) {
            fs::create_directories(repo_ / entry);
        }
    }
    void startHub() {
        hub_.start();
        environment_.set("REGISTRY_URL", hub_.baseURL());
    }

    sonaric::test::ScopedEnvironment environment_;
    sonaric::test::TemporaryFolder home_;
    murmly::test::FakeModelHub hub_;
    fs::path repo_;
};

}  // namespace

TEST_F(PocketTtsResourceDownloaderTests, CompleteCacheNeedsNoRequest) {
    startHub();
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repo_);
    fs::create_directories(repo_ / "mimi_encoder.mlmodelc");
    EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(), repo_ / "mimi_encoder.mlmodelc");
    EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(PocketTtsResourceDownloaderTests, FetchesTheEncoderFileByFile) {
    for (int i = 0; i < 10; ++i) hub_.addFile(kRepo, "mimi_encoder.mlmodelc/part" + std::to_string(i) + ".bin", "data" + std::to_string(i));
    hub_.addFile(kRepo, "mimi_encoder.mlmodelc/weights/weight.bin", "weights");
    hub_.addFile(kRepo, "mimi_encoder.mlmodelc/empty.bin", "");
    hub_.setListedSize(kRepo, "mimi_encoder.mlmodelc/part3.bin", std::nullopt);
    hub_.addListingEntry(kRepo, "mimi_encoder.mlmodelc", {{"type", "directory"}, {"path", "mimi_encoder.mlmodelc/odd"}});
    hub_.setRawListing(kRepo, "mimi_encoder.mlmodelc/odd", 200, R"({"not": "an array"})");
    hub_.addListingEntry(kRepo, "mimi_encoder.mlmodelc", {{"type", "symlink"}, {"path", "mimi_encoder.mlmodelc/link"}});
    hub_.addListingEntry(kRepo, "mimi_encoder.mlmodelc", {{"type", "file"}});
    // A listing's status is not judged: its body decides.
    hub_.addFile(kRepo, "mimi_encoder.mlmodelc/kept/kept.bin", "kept");
    hub_.setRawListing(kRepo, "mimi_encoder.mlmodelc/kept", 404,
                       R"([{"type": "file", "path": "mimi_encoder.mlmodelc/kept/kept.bin", "size": 4}])");
    startHub();
    const auto encoder = PocketTtsResourceDownloader::ensureMimiEncoder();
    EXPECT_EQ(encoder, repo_ / "mimi_encoder.mlmodelc");
    for (int i = 0; i < 10; ++i) {
        std::ifstream file(encoder / ("part" + std::to_string(i) + ".bin"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "data" + std::to_string(i));
    }
    EXPECT_TRUE(fs::exists(encoder / "weights" / "weight.bin"));
    EXPECT_TRUE(fs::exists(encoder / "kept" / "kept.bin"));
    EXPECT_EQ(fs::file_size(encoder / "empty.bin"), 0u);
    EXPECT_EQ(hub_.fileRequestPaths().size(), 12u);  // the empty file needs no request
    for (const auto& request : hub_.requests()) {
        if (request.path.find("/resolve/") != std::string::npos) EXPECT_FALSE(request.headers.count("Authorization"));
    }
}

TEST_F(PocketTtsResourceDownloaderTests, ReportsListingAndFileFailuresWithoutWritingOutside) {
    hub_.setRawListing(kRepo, "mimi_encoder.mlmodelc", 200, R"({"files": []})");
    startHub();
    try {
        PocketTtsResourceDownloader::ensureMimiEncoder();
        FAIL() << "no error";
    } catch (const sonaric::PocketTTSError& error) {
        EXPECT_STREQ(error.what(), "Download failed: Failed to list Mimi encoder files");
    }
    fs::remove_all(repo_ / "mimi_encoder.mlmodelc");
    hub_.setRawListing(kRepo, "mimi_encoder.mlmodelc", 200,
                       R"([{"type": "file", "path": "mimi_encoder.mlmodelc/../../../escaped.bin", "size": 3}])");
    EXPECT_THROW(PocketTtsResourceDownloader::ensureMimiEncoder(), sonaric::PocketTTSError);
    EXPECT_FALSE(fs::exists(repo_.parent_path().parent_path() / "escaped.bin"));
    EXPECT_FALSE(fs::exists(repo_.parent_path() / "escaped.bin"));

    fs::remove_all(repo_ / "mimi_encoder.mlmodelc");
    hub_.setRawListing(kRepo, "mimi_encoder.mlmodelc", 200, R"([{"type": "file", "path": "mimi_encoder.mlmodelc/gone.bin", "size": 3}])");
    try {
        PocketTtsResourceDownloader::ensureMimiEncoder();
        FAIL() << "no error";
    } catch (const sonaric::PocketTTSError& error) {
        EXPECT_STREQ(error.what(), "Download failed: Failed to download mimi_encoder.mlmodelc/gone.bin");
    }
}
