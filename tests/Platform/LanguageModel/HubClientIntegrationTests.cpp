#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LanguageModelTestSupport.hpp"
#include "Platform/Foundation/HttpClient.hpp"
#include "Platform/LanguageModel/HubClient.hpp"
#include "Platform/LanguageModel/LLMModelFactory.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"
#include "tests/support/LoopbackServer.hpp"

using namespace languagemodel;
namespace fs = std::filesystem;

namespace {

const std::string repository = "mlx-community/Tiny-Rigged-4bit";
const std::vector<std::string> modelFiles{"config.json", "tokenizer.json", "tokenizer_config.json", "model.safetensors"};

// A model hub on 127.0.0.1 serving the rigged tiny model, plus files a client must not take.
class FakeHub {
public:
    explicit FakeHub(std::set<std::string> failing = {}) {
        server.http().Get(R"(/api/models/([^/]+)/([^/]+)/tree/main)", [](const httplib::Request& request, httplib::Response& response) {
            if (request.matches[1].str() + "/" + request.matches[2].str() != repository) {
                response.status = 404;
                return;
            }
            nlohmann::json listing = nlohmann::json::array();
            for (const auto& name : modelFiles) {
                listing.push_back({{"type", "file"}, {"path", name}, {"size", fs::file_size(fixtures() / "tiny-qwen2-rigged" / name)}});
            }
            listing.push_back({{"type", "file"}, {"path", "README.md"}, {"size", 5}});
            listing.push_back({{"type", "file"}, {"path", "../escape.json"}, {"size", 2}});
            listing.push_back({{"type", "file"}, {"path", "nested/inner.json"}, {"size", 2}});
            listing.push_back({{"type", "directory"}, {"path", "nested"}});
            response.set_content(listing.dump(), "application/json");
        });
        server.http().Get(R"(/([^/]+)/([^/]+)/resolve/main/(.+))", [failing](const httplib::Request& request, httplib::Response& response) {
            const std::string name = request.matches[3];
            if (failing.count(name) || !fs::exists(fixtures() / "tiny-qwen2-rigged" / name)) {
                response.status = 404;
                return;
            }
            response.set_content(readFile(fixtures() / "tiny-qwen2-rigged" / name), "application/octet-stream");
        });
        server.start();
        HubClient::setBaseURL(server.url(""));
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) out.push_back(request.path);
        return out;
    }

    murmly::test::LoopbackServer server;
};

// Proxies of the environment must not capture loopback traffic.
HubClient makeClient(const fs::path& cache) {
    return HubClient(cache, std::make_shared<foundation::HttpClient>(foundation::ProxySettings{}));
}

}  // namespace

TEST(HubClientIntegrationTests, FetchesMissingFilesReusesPresentOnesAndWorksOffline) {
    TempFolder cache;
    ::setenv("HF_TOKEN", "test-token", 1);
    fs::path folder;
    {
        FakeHub hub;
        auto client = makeClient(cache.path());
        folder = client.snapshot(repository, "main", {"*.safetensors", "*.json"});
        EXPECT_EQ(folder, cache.path() / "mlx-community" / "Tiny-Rigged-4bit");
        for (const auto& name : modelFiles) {
            EXPECT_EQ(readFile(folder / name), readFile(fixtures() / "tiny-qwen2-rigged" / name)) << name;
        }
        EXPECT_FALSE(fs::exists(folder / "README.md"));
        EXPECT_FALSE(fs::exists(cache.path() / "mlx-community" / "escape.json"));
        EXPECT_FALSE(fs::exists(folder / "nested"));
        const auto requests = hub.server.requests();
        ASSERT_EQ(requests.size(), 1 + modelFiles.size());
        for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer test-token");

        // One file lost: only that one is fetched again.
        fs::remove(folder / "tokenizer.json");
        client.snapshot(repository, "main", {"*.safetensors", "*.json"});
        const auto paths = hub.paths();
        ASSERT_EQ(paths.size(), requests.size() + 2);
        EXPECT_EQ(paths.back(), "/" + repository + "/resolve/main/tokenizer.json");
    }
    ::unsetenv("HF_TOKEN");

    // The hub is gone: a complete folder needs no network, and it loads and generates.
    auto client = makeClient(cache.path());
    ModelConfiguration configuration;
    configuration.id = repository;
    const auto container = LLMModelFactory::shared().loadContainer(client, configuration);
    std::string text;
    GenerateParameters parameters;
    parameters.temperature = 0.0f;
    container->generate(LMInput{container->applyChatTemplate({{"system", "s"}, {"user", "u"}})}, parameters,
                        [&](const GenerationEvent& event) {
                            if (const auto* piece = std::get_if<std::string>(&event)) text += *piece;
                        });
    EXPECT_EQ(text, "H\xC3\xA9!");
}

TEST(HubClientIntegrationTests, FailedDownloadsAndBadNamesAreClearErrors) {
    TempFolder cache;
    {
        FakeHub hub({"model.safetensors"});
        auto client = makeClient(cache.path());
        try {
            client.snapshot(repository, "main", {"*.safetensors", "*.json"});
            ADD_FAILURE() << "no error";
        } catch (const LanguageModelError& error) {
            EXPECT_EQ(error.kind(), LanguageModelError::Kind::downloadFailed);
            EXPECT_NE(error.description().find("model.safetensors"), std::string::npos) << error.description();
        }
        const auto folder = cache.path() / "mlx-community" / "Tiny-Rigged-4bit";
        EXPECT_FALSE(fs::exists(folder / "model.safetensors"));
        for (const auto& entry : fs::directory_iterator(folder)) {
            EXPECT_EQ(entry.path().string().find(".safetensors"), std::string::npos) << "partial file " << entry.path();
        }

        EXPECT_THROW(client.snapshot("mlx-community/Unknown-Model", "main", {"*.json"}), LanguageModelError);

        const auto before = hub.server.requests().size();
        for (const std::string id : {"../outside", "owner/../x", "owner/name/extra", "/absolute/path", "noslash", "owner/", "owner/.."}) {
            try {
                client.snapshot(id, "main", {"*.json"});
                ADD_FAILURE() << id << ": accepted";
            } catch (const LanguageModelError& error) {
                EXPECT_EQ(error.kind(), LanguageModelError::Kind::invalidRepository) << id;
            }
        }
        EXPECT_THROW(client.snapshot(repository, "../main", {"*.json"}), LanguageModelError);
        EXPECT_EQ(hub.server.requests().size(), before);
    }
    // Nothing listens any more and the folder is incomplete.
    auto client = makeClient(cache.path());
    EXPECT_THROW(client.snapshot(repository, "main", {"*.safetensors", "*.json"}), LanguageModelError);
}
