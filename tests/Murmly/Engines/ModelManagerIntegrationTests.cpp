// The Whisper download against a fake model hub on 127.0.0.1.
#include "Murmly/Engines/ModelManager.hpp"
#include "Sonaric/ModelStore/ModelRegistry.hpp"
#include "tests/support/LoopbackServer.hpp"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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
                           [this](const httplib::Request&, httplib::Response& response) {
                               if (mode_ == "ok") {
                                   response.set_content(model_, "application/octet-stream");
                               } else if (mode_ == "missing") {
                                   response.status = 404;
                                   response.set_content("Entry not found", "text/plain");
                               } else {  // the connection drops halfway
                                   response.set_content_provider(model_.size(), "application/octet-stream",
                                       [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                           if (offset > 0) return false;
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
    std::string model_ = std::string(300000, 'w');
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

    // Deleting twice is fine.
    manager.deleteModel(STTModel::whisperLargeV3Turbo());
    manager.deleteModel(STTModel::whisperLargeV3Turbo());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(manager.availableModels()[1].isDownloaded);
}

}  // namespace
}  // namespace murmly
