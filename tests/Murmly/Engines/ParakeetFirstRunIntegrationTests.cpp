// A first start without a shipped Parakeet model: the model is one to fetch, through the model
// manager (whose progress and failures the interface shows), from a model hub on 127.0.0.1, and
// a dictation before it has arrived fails at once instead of fetching it unseen.
#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Engines/ModelManager.hpp"
#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Platform/Foundation/FileLocations.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/FakeModelHub.hpp"
#include "tests/support/ParakeetHubFiles.hpp"
#include "tests/support/ModelStoreTestSupport.hpp"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using test::FakeModelHub;

bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

TEST(ParakeetFirstRunTest, WithoutAShippedModelParakeetIsFetchedWithItsStateAndRetriedAfterAFailure) {
    const fs::path folder = sonaric::AsrModels::defaultCacheDirectory();
    fs::remove_all(folder);  // the test's private data folder; an earlier test may have fetched it
    FakeModelHub hub;
    const std::string repo = "Velarion/parakeet-tdt-0.6b-v3-coreml";
    addParakeetModelFiles(hub, repo);
    hub.setListingFault(repo, "", FakeModelHub::Fault::unavailable);
    hub.start();
    sonaric::ModelRegistry::setBaseURL(hub.baseURL());

    const fs::path settings = fs::temp_directory_path() / ("parakeet-first-run-" + std::to_string(::getpid()) + ".json");
    foundation::UserDefaults defaults(settings);
    ModelManager models({foundation::FileLocations::applicationSupport(), fs::path("/nonexistent/shipped-parakeet")});
    const STTModel parakeet = models.availableModels().front();
    EXPECT_EQ(parakeet.name, "Parakeet TDT v3");
    EXPECT_FALSE(parakeet.isBundled);
    EXPECT_FALSE(parakeet.isDownloaded);
    auto registry = STTEngineRegistry::withStandardEngines(models, defaults);

    // A dictation now: told at once, nothing fetched behind the interface's back.
    try {
        registry->loadActiveEngine();
        ADD_FAILURE() << "the engine loaded without its model";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::modelNotDownloaded);
        EXPECT_EQ(error.description(), "Model 'Parakeet TDT v3' is not downloaded. Please download it in Settings.");
    }
    EXPECT_TRUE(hub.fileRequestPaths().empty());

    // The hub cannot be reached: the failure is kept for the card's "Failed" and Retry.
    bool done = false;
    std::exception_ptr failure;
    models.download(parakeet, [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    EXPECT_TRUE(models.activeDownloads().count(parakeet.id));
    EXPECT_EQ(models.downloadProgress().at(parakeet.id), 0.0);
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_TRUE(failure);
    ASSERT_TRUE(models.downloadError().count(parakeet.id));
    EXPECT_FALSE(models.availableModels().front().isDownloaded);

    // Retry once the hub answers: downloaded, and the engine loads.
    hub.setListingFault(repo, "", FakeModelHub::Fault::none);
    models.clearDownloadError(parakeet.id);
    done = false;
    models.download(parakeet, [&](std::exception_ptr error) {
        failure = error;
        done = true;
    });
    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_FALSE(failure);
    EXPECT_TRUE(models.downloadError().empty());
    EXPECT_TRUE(models.availableModels().front().isDownloaded);
    registry->loadActiveEngine();
    EXPECT_TRUE(registry->engine(STTEngineType::parakeet).isModelLoaded());

    // A later start finds it downloaded; a build that ships the model shows it built in.
    EXPECT_TRUE(ModelManager({foundation::FileLocations::applicationSupport(), std::nullopt}).availableModels().front().isDownloaded);
    const fs::path shipped = fs::temp_directory_path() / ("shipped-parakeet-" + std::to_string(::getpid()));
    fs::create_directories(shipped);
    EXPECT_TRUE(ModelManager({foundation::FileLocations::applicationSupport(), shipped}).availableModels().front().isBundled);
    fs::remove_all(shipped);
    fs::remove(settings);
}

}  // namespace
}  // namespace murmly
