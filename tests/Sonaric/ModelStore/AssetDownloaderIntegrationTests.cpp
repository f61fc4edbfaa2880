#include "Sonaric/ModelStore/AssetDownloader.hpp"

#include "tests/support/LoopbackServer.hpp"

#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using test::filesBelow;
using test::readFile;
using test::writeFile;

class AssetDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.http().Get("/asset.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("fresh", "application/octet-stream");
        });
        server.http().Get("/missing.bin", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server.start();
    }

    AssetDownloader::Descriptor descriptor(const std::string& path, AssetDownloader::TransferMode mode,
                                           bool skipIfExists = true) {
        return {"test asset", server.url(path), destination, skipIfExists, std::move(mode)};
    }

    static AssetDownloader::TransferMode fileMode() {
        return AssetDownloader::TransferMode::file(&AssetDownloader::moveReplacingExisting);
    }
    static AssetDownloader::TransferMode dataMode() {
        return AssetDownloader::TransferMode::data(&AssetDownloader::writeDataAtomically);
    }

    murmly::test::LoopbackServer server;
    foundation::HttpClient session{foundation::ProxySettings{}};
    AppLogger logger{"AssetDownloaderTest"};
    test::TemporaryFolder folder;
    fs::path destination = folder.path() / "assets" / "asset.bin";
    test::LogCapture log;
};

TEST_F(AssetDownloaderTest, PresentFileIsKeptWithoutARequest) {
    writeFile(destination, "old");

    EXPECT_EQ(AssetDownloader::ensure(descriptor("/asset.bin", fileMode()), session, logger), destination);

    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(readFile(destination), "old");
}

TEST_F(AssetDownloaderTest, BothModesReplaceAnExistingFile) {
    for (auto mode : {fileMode(), dataMode()}) {
        writeFile(destination, "old");

        AssetDownloader::ensure(descriptor("/asset.bin", mode, false), session, logger);

        EXPECT_EQ(readFile(destination), "fresh");
        EXPECT_EQ(filesBelow(destination.parent_path()), std::vector<std::string>{"asset.bin"});
    }
    EXPECT_TRUE(log.contains("AssetDownloaderTest: Downloading test asset\u2026"));
    EXPECT_TRUE(log.contains("AssetDownloaderTest: Cached test asset at " + destination.string()));
}

TEST_F(AssetDownloaderTest, UnexpectedStatusWritesNothing) {
    for (auto mode : {fileMode(), dataMode()}) {
        try {
            AssetDownloader::ensure(descriptor("/missing.bin", mode), session, logger);
            ADD_FAILURE() << "no error";
        } catch (const AssetDownloader::Error& error) {
            EXPECT_EQ(error.statusCode(), 404);
            EXPECT_EQ(error.description(), "Unexpected response (status 404) while downloading test asset");
        }
        EXPECT_EQ(filesBelow(destination.parent_path()), std::vector<std::string>{});
    }
    try {
        AssetDownloader::fetchData(server.url("/missing.bin"), "small asset", session, logger);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.description(), "Unexpected response (status 404) while downloading small asset");
    }
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBody) {
    const auto bytes = AssetDownloader::fetchData(server.url("/asset.bin"), "small asset", session, logger);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "fresh");
}

}  // namespace
}  // namespace sonaric
