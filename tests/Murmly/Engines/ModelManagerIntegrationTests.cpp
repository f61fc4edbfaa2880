// The Whisper download against a fake model hub on 127.0.0.1.
#include "Murmly/Engines/ModelManager.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace murmly {
namespace {

namespace fs = std::filesystem;

bool runUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

class ModelManagerDownloadTest : public ::testing::Test {
protected:
    ModelManagerDownloadTest() {
        server_.http().Get("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin",
                           [this](const httplib::Request& request, httplib::Response& response) {
                               if (mode_ == "ok" || (mode_ == "stall" && request.has_header("Range"))) {
                                   response.set_content(model_, "application/octet-stream");  // ranges served
                               } else if (mode_ == "chunks") {  // the whole file in 1,000 small pieces
                                   response.set_content_provider(model_.size(), "application/octet-stream",
                                       [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           const std::size_t piece = model_.size() / 1000 + 1;
                                           sink.write(model_.data() + offset, std::min(piece, model_.size() - offset));
                                           std::this_thread::sleep_for(std::chrono::microseconds(200));
                                           return true;
                                       });
                               } else if (mode_ == "missing") {
                                   response.status = 404;
                                   response.set_content("Entry not found", "text/plain");
                               } else if (mode_ == "html200") {  // a portal's or proxy's page, status 200
                                   response.set_content("<html><body>Please sign in</body></html>", "text/html");
                               } else if (mode_ == "nolen_drop") {  // no length, closed at half
                                   response.set_content_provider("application/octet-stream",
                                       [this](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset == 0) sink.write(model_.data(), model_.size() / 2);
                                           else sink.done();
                                           return true;
                                       });
                               } else {  // half the file, then the connection drops ("cut") or falls silent
                                   const bool stall = mode_ == "stall";
                                   response.set_content_provider(model_.size(), "application/octet-stream",
                                       [this, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           if (offset > 0) {
                                               if (stall) server_.waitUnlessStopping(std::chrono::seconds(120));
                                               return false;
                                           }
                                           sink.write(model_.data(), model_.size() / 2);
                                           return true;
                                       });
                               }
                           });
        server_.start();
        sonaric::ModelRegistry::setBaseURL(server_.url(""));
    }
    ~ModelManagerDownloadTest() override { fs::remove_all(root_); }

    // Downloads the Whisper entry and returns the failure text, if any.
    std::optional<std::string> download(ModelManager& manager) {
        bool done = false;
        std::exception_ptr failure;
        manager.download(STTModel::whisperLargeV3Turbo(), [&](std::exception_ptr error) {
            failure = error;
            done = true;
        });
        EXPECT_TRUE(manager.activeDownloads().count("whisper-large-v3-turbo"));
        EXPECT_TRUE(runUntil([&] { return done; }));
        EXPECT_TRUE(manager.activeDownloads().empty());
        EXPECT_TRUE(manager.downloadProgress().empty());
        if (!failure) return std::nullopt;
        return manager.downloadError().at("whisper-large-v3-turbo");
    }

    fs::path root_ = fs::temp_directory_path() / ("model-manager-" + std::to_string(::getpid()));
    test::LoopbackServer server_;
    // A real (tiny) ggml Whisper model: only such a file may become the model.
    std::string model_ = contents(fs::path(MURMLY_TEST_FIXTURES_DIR) / "whisper" / "tiny-80-f16.bin");
    std::string mode_ = "ok";
};

TEST_F(ModelManagerDownloadTest, AFailedOrCutOffDownloadNeverBecomesTheModel) {
    ModelManager manager({root_, std::nullopt});
    const fs::path file = manager.modelPath(STTModel::whisperLargeV3Turbo());
    EXPECT_EQ(file, root_ / "Murmly" / "Models" / "whisper-large-v3-turbo.bin");
    EXPECT_FALSE(manager.availableModels()[1].isDownloaded);

    for (const std::string mode : {"missing", "cut"}) {
        SCOPED_TRACE(mode);
        mode_ = mode;
        EXPECT_TRUE(download(manager));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(manager.whisperModelPath("whisper-large-v3-turbo"));
        EXPECT_FALSE(manager.availableModels()[1].isDownloaded);
    }

    mode_ = "ok";
    EXPECT_FALSE(download(manager));
    EXPECT_EQ(contents(file), model_);
    EXPECT_TRUE(manager.availableModels()[1].isDownloaded);
    EXPECT_TRUE(manager.downloadError().empty());

    // A later failed download leaves the good model as it was.
    mode_ = "cut";
    EXPECT_TRUE(download(manager));
    EXPECT_EQ(contents(file), model_);

    // A body cut short by a server that sent no length, or an error page sent with status 200,
    // arrives "complete" as far as HTTP can tell; neither replaces the model nor is taken for one.
    manager.deleteModel(STTModel::whisperLargeV3Turbo());
    for (const std::string mode : {"nolen_drop", "html200"}) {
        SCOPED_TRACE(mode);
        mode_ = mode;
        const auto error = download(manager);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find("not a usable"), std::string::npos) << *error;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(manager.availableModels()[1].isDownloaded);
    }

    // Deleting twice is fine.
    manager.deleteModel(STTModel::whisperLargeV3Turbo());
    manager.deleteModel(STTModel::whisperLargeV3Turbo());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(manager.availableModels()[1].isDownloaded);
}

// A body that arrives in a thousand pieces reaches the interface as at most one report per whole
// percent (101 with 0 % and 100 %), rising, and not as one per piece; the model is whole.
TEST_F(ModelManagerDownloadTest, ProgressIsThinnedToWholePercents) {
    ModelManager manager({root_, std::nullopt});
    mode_ = "chunks";
    std::vector<double> reports;
    QObject::connect(&manager, &ModelManager::downloadProgressChanged, [&] {
        const auto found = manager.downloadProgress().find("whisper-large-v3-turbo");
        if (found != manager.downloadProgress().end()) reports.push_back(found->second);
    });
    EXPECT_FALSE(download(manager));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.0);  // the download's start
    reports.erase(reports.begin());
    EXPECT_FALSE(reports.empty()) << "progress is reported along the way";
    EXPECT_LE(reports.size(), 101u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(contents(manager.modelPath(STTModel::whisperLargeV3Turbo())), model_);
}

// A download whose server falls silent fails within the stall limit with a clear error, and
// Retry asks only for the rest of the file.
TEST_F(ModelManagerDownloadTest, AStalledDownloadFailsAndRetryContinuesIt) {
    ModelManager manager({root_, std::nullopt});
    manager.setStallTimeout(std::chrono::milliseconds(500));
    const fs::path file = manager.modelPath(STTModel::whisperLargeV3Turbo());
    mode_ = "stall";
    const auto begun = std::chrono::steady_clock::now();
    const auto error = download(manager);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("stalled"), std::string::npos) << *error;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    EXPECT_FALSE(fs::exists(file));

    EXPECT_FALSE(download(manager));
    EXPECT_EQ(contents(file), model_);
    EXPECT_EQ(server_.requests().back().header("Range"), "bytes=" + std::to_string(model_.size() / 2) + "-");
    EXPECT_TRUE(manager.availableModels()[1].isDownloaded);
    // Nothing is left beside the model.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace murmly
