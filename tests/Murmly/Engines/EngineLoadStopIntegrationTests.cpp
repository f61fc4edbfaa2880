// The launch load of the Parakeet engine, when it has to fetch its models from a model hub on
// 127.0.0.1 and a stop request (the application quitting) arrives while the fetch stalls.
#include "Murmly/Engines/ParakeetEngine.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Engines/WhisperEngine.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ParakeetHubFiles.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <unistd.h>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using test::FakeModelHub;

TEST(EngineLoadStopTest, AStopEndsALaunchLoadStalledOnTheHubQuietlyAndLeavesNoModel) {
    const fs::path folder = sonaric::AsrModels::defaultCacheDirectory();
    ASSERT_FALSE(sonaric::AsrModels::modelsExist(folder));  // the private data folder starts empty

    // Made before the hub, so that on an early failure the hub goes first and frees the stalled
    // request that the load may still be waiting on.
    std::future<void> load;
    FakeModelHub hub;
    const std::string repo = "Velarion/parakeet-tdt-0.6b-v3-coreml";
    addParakeetModelFiles(hub, repo);
    const std::string stalled = sonaric::ModelNames::ASR::encoderFile + "/model.mil";
    hub.setFileFault(repo, stalled, FakeModelHub::Fault::stall);
    hub.start();
    sonaric::ModelRegistry::setBaseURL(hub.baseURL());

    const fs::path settings = fs::temp_directory_path() / ("engine-load-stop-" + std::to_string(::getpid()) + ".json");
    foundation::UserDefaults defaults(settings);
    auto parakeet = std::make_shared<ParakeetEngine>([] {});
    STTEngineRegistry registry(parakeet, std::make_shared<WhisperEngine>([](const std::string&) { return std::optional<std::filesystem::path>(); }), defaults);
    ASSERT_EQ(registry.activeEngineType(), STTEngineType::parakeet);

    std::stop_source stop;
    load = std::async(std::launch::async, [&registry, token = stop.get_token()] { registry.loadActiveEngine(token); });
    ASSERT_TRUE(hub.waitForRequests(9));  // five listings, the decoder's two files, the encoder's two
    ASSERT_EQ(hub.fileRequestPaths().back(), repo + "/resolve/main/" + stalled);
    stop.request_stop();
    // Only so that a stop that is not heard fails the test instead of hanging it.
    ASSERT_EQ(load.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the stop was not heard";
    try {
        load.get();
        ADD_FAILURE() << "the stopped load reported success";
    } catch (const foundation::HttpError& error) {
        EXPECT_EQ(error.kind(), foundation::HttpError::Kind::cancelled) << error.what();
    }
    EXPECT_FALSE(parakeet->isModelLoaded());
    EXPECT_FALSE(sonaric::AsrModels::modelsExist(folder));
    EXPECT_FALSE(fs::exists(folder / sonaric::ModelNames::ASR::encoderFile));

    // The next load (the first dictation) fetches the rest and loads.
    hub.setFileFault(repo, stalled, FakeModelHub::Fault::none);
    registry.loadActiveEngine();
    EXPECT_TRUE(parakeet->isModelLoaded());
    fs::remove(settings);
}

}  // namespace
}  // namespace murmly
