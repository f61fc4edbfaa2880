// Fetching the Parakeet model set from a model hub on this machine, and stopping a fetch.

#include "Platform/Foundation/HttpClient.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ParakeetHubFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stop_token>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;

const std::string parakeetRepo = "Velarion/parakeet-tdt-0.6b-v3-coreml";

TEST(AsrModelsDownloadTest, StoppedDownloadEndsWithTheCancellationErrorAndLeavesNoModelBehind) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    // Made before the hub, so that on an early failure the hub goes first and frees the stalled
    // request that the download thread may still be waiting on.
    std::future<void> download;
    FakeModelHub hub;
    murmly::test::addParakeetModelFiles(hub, parakeetRepo);
    // The decoder arrives whole, the encoder's description too, then its program never does.
    const std::string stalled = ModelNames::ASR::encoderFile + "/model.mil";
    hub.setFileFault(parakeetRepo, stalled, FakeModelHub::Fault::stall);
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    const fs::path folder = temporary.path() / "Models" / "parakeet-tdt-0.6b-v3-coreml";

    std::stop_source stop;
    download = std::async(std::launch::async, [&folder, token = stop.get_token()] {
        AsrModels::download(folder, false, AsrModelVersion::v3, token);
    });
    // Five listings (the root and the four model folders), the decoder's two files, then the
    // encoder's description and its stalled program.
    ASSERT_TRUE(hub.waitForRequests(9));
    ASSERT_EQ(hub.fileRequestPaths().back(), parakeetRepo + "/resolve/main/" + stalled);
    stop.request_stop();
    // Only so that a stop that is not heard fails the test instead of hanging it.
    ASSERT_EQ(download.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the stop was not heard";
    try {
        download.get();
        ADD_FAILURE() << "the stopped download reported success";
    } catch (const foundation::HttpError& error) {
        EXPECT_EQ(error.kind(), foundation::HttpError::Kind::cancelled) << error.what();
    }

    // Nothing half-written passes for a model: the unfinished encoder is gone, no staging file is
    // left, and the set is not taken as present. The finished decoder stays.
    EXPECT_FALSE(AsrModels::modelsExist(folder));
    EXPECT_FALSE(fs::exists(folder / ModelNames::ASR::encoderFile));
    EXPECT_EQ(test::filesBelow(folder), (std::vector<std::string>{ModelNames::ASR::decoderFile + "/coremldata.bin",
                                                                  ModelNames::ASR::decoderFile + "/model.mil"}));

    // The next start completes the set, fetching only what it lacks.
    hub.setFileFault(parakeetRepo, stalled, FakeModelHub::Fault::none);
    const std::size_t before = hub.fileRequestPaths().size();
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_TRUE(AsrModels::modelsExist(folder));
    const auto files = hub.fileRequestPaths();
    for (auto it = files.begin() + static_cast<std::ptrdiff_t>(before); it != files.end(); ++it) {
        EXPECT_EQ(it->find(ModelNames::ASR::decoderFile), std::string::npos) << *it;
    }
}

// A damaged vocabulary of the listed size passes the store's size check; the download sees that
// it cannot be read and fetches it again, once, instead of calling the set complete.
TEST(AsrModelsDownloadTest, AnUnreadableVocabularyIsFetchedAgain) {
    test::ScopedEnvironment environment;
    environment.clearHubVariables();
    test::TemporaryFolder temporary;
    FakeModelHub hub;
    murmly::test::addParakeetModelFiles(hub, parakeetRepo);
    const std::string good = R"({"0": "a"})";
    hub.addFile(parakeetRepo, ModelNames::ASR::vocabularyFile, std::string(good.size(), '\xff'));
    hub.start();
    environment.set("REGISTRY_URL", hub.baseURL());
    const fs::path folder = temporary.path() / "Models" / "parakeet-tdt-0.6b-v3-coreml";
    auto vocabularyRequests = [&] {
        const auto files = hub.fileRequestPaths();
        return std::count_if(files.begin(), files.end(), [](const std::string& path) {
            return path.find(ModelNames::ASR::vocabularyFile) != std::string::npos;
        });
    };

    // The hub serves a damaged file: fetched twice, then the download fails clearly.
    EXPECT_THROW(AsrModels::download(folder), AsrModelsError);
    EXPECT_EQ(vocabularyRequests(), 2);

    // Retry, with the hub mended: the damaged file on disk is fetched again and the set loads.
    hub.addFile(parakeetRepo, ModelNames::ASR::vocabularyFile, good);
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_EQ(vocabularyRequests(), 3);
    EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3).at(0), "a");
    // Once readable, it is not fetched again.
    EXPECT_EQ(AsrModels::download(folder), folder);
    EXPECT_EQ(vocabularyRequests(), 3);
}

}  // namespace
}  // namespace sonaric
