#include "Sonaric/ModelStore/DownloadUtils.hpp"

#include "Platform/Foundation/JsonReadingError.hpp"
#include "Platform/Foundation/SystemError.hpp"
#include "Sonaric/ModelStore/HuggingFaceDownloadError.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "tests/support/FakeModelHub.hpp"

#include "tests/support/ModelStoreTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace sonaric {
namespace {

namespace fs = std::filesystem;
using murmly::test::FakeModelHub;
using test::filesBelow;
using test::modelFiles;
using test::readFile;
using test::writeFile;
using test::writeModel;

const std::string vadRepo = "Velarion/silero-vad-coreml";
const std::string parakeetRepo = "Velarion/parakeet-tdt-0.6b-v3-coreml";
const std::string eouRepo = "Velarion/parakeet-realtime-eou-120m-coreml";
const std::string vadModel = ModelNames::VAD::sileroVadFile;
constexpr auto cpuOnly = coreml::MLComputeUnits::cpuOnly;

/// Runs `action` and returns the exception of type E it throws (failing the test otherwise).
template <typename E>
std::optional<E> thrownBy(const std::function<void()>& action) {
    try {
        action();
    } catch (const E& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected error: " << other.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "no error thrown";
    return std::nullopt;
}

class DownloadUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        environment.clearHubVariables();
        hub.start();
        environment.set("REGISTRY_URL", hub.baseURL());
    }

    void serveModel(const std::string& repo, const std::string& folder, const std::string& name,
                    const std::string& program = test::validProgram) {
        for (const auto& [path, content] : modelFiles(name, program)) {
            hub.addFile(repo, folder.empty() ? path : folder + "/" + path, content);
        }
    }

    fs::path cache() const { return temporary.path() / "Models"; }
    fs::path vadFolder() const { return cache() / "silero-vad-coreml"; }

    test::ScopedEnvironment environment;
    FakeModelHub hub;
    test::TemporaryFolder temporary;
    test::LogCapture log;
};

TEST_F(DownloadUtilsTest, CompleteCacheLoadsWithoutAnyRequest) {
    writeModel(vadFolder(), vadModel);

    const auto models = DownloadUtils::loadModels(Repo::vad, {vadModel}, cache(), cpuOnly);

    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.at(vadModel)->modelDescription().inputNames, std::vector<std::string>{"x"});
    EXPECT_EQ(models.at(vadModel)->configuration().computeUnits, cpuOnly);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(log.contains("DownloadUtils: Found silero-vad-coreml locally, no download needed"));
}

TEST_F(DownloadUtilsTest, EmptyCacheFetchesTheRequiredModelsAndCompanionFiles) {
    serveModel(vadRepo, "", vadModel);
    hub.addFile(vadRepo, vadModel + "/weights/weight.bin", "weights");
    hub.addFile(vadRepo, "config.json", "{}");
    hub.addFile(vadRepo, "notes.txt", "notes");
    hub.addFile(vadRepo, "vocab extra.json", "[1]");  // needs percent-encoding
    hub.addFile(vadRepo, "README.md", "not collected");
    hub.addFile(vadRepo, "other.mlmodelc/model.mil", "not followed");

    const auto models = DownloadUtils::loadModels(Repo::vad, {vadModel}, cache(), cpuOnly);

    EXPECT_EQ(models.size(), 1u);
    const std::vector<std::string> expected{"config.json", "notes.txt",
                                            vadModel + "/coremldata.bin", vadModel + "/model.mil",
                                            vadModel + "/weights/weight.bin", "vocab extra.json"};
    EXPECT_EQ(filesBelow(vadFolder()), expected);
    EXPECT_EQ(readFile(vadFolder() / "vocab extra.json"), "[1]");
    EXPECT_EQ(readFile(vadFolder() / vadModel / "model.mil"), test::validProgram);
    for (const auto& path : hub.fileRequestPaths()) {
        EXPECT_EQ(path.find("README"), std::string::npos);
        EXPECT_EQ(path.find("other.mlmodelc"), std::string::npos);
    }
    EXPECT_EQ(hub.listingRequestPaths(),
              (std::vector<std::string>{"api/models/" + vadRepo + "/tree/main",
                                        "api/models/" + vadRepo + "/tree/main/" + vadModel,
                                        "api/models/" + vadRepo + "/tree/main/" + vadModel + "/weights"}));
    EXPECT_TRUE(log.contains("DownloadUtils: Models not found in cache at " + vadFolder().string()));
    EXPECT_TRUE(log.contains("DownloadUtils: Found 6 files to download"));
    EXPECT_TRUE(log.contains("DownloadUtils: Downloaded 6/6 files"));
    EXPECT_TRUE(log.contains("DownloadUtils: Downloaded all required models for silero-vad-coreml"));
}

TEST_F(DownloadUtilsTest, OnlyTheMissingModelIsFetched) {
    const std::vector<std::string> names{ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile,
                                         ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile};
    const fs::path folder = cache() / "parakeet-tdt-0.6b-v3-coreml";
    for (const auto& name : names) {
        serveModel(parakeetRepo, "", name);
        if (name != ModelNames::ASR::jointFile) {
            writeModel(folder, name);
        }
    }
    hub.addFile(parakeetRepo, ModelNames::ASR::vocabularyFile, R"({"0":"a"})");
    writeFile(folder / ModelNames::ASR::vocabularyFile, R"({"0":"a"})");

    const auto models = DownloadUtils::loadModels(Repo::parakeet, names, cache(), cpuOnly);

    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(hub.fileRequestPaths(),
              (std::vector<std::string>{parakeetRepo + "/resolve/main/JointDecision.mlmodelc/coremldata.bin",
                                        parakeetRepo + "/resolve/main/JointDecision.mlmodelc/model.mil"}));
}

TEST_F(DownloadUtilsTest, MissingVocabularyMakesTheRecogniserCacheIncomplete) {
    const fs::path folder = cache() / "parakeet-tdt-0.6b-v3-coreml";
    for (const auto& name : {ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile,
                             ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}) {
        writeModel(folder, name);
        serveModel(parakeetRepo, "", name);
    }
    hub.addFile(parakeetRepo, ModelNames::ASR::vocabularyFile, R"({"0":"a"})");

    DownloadUtils::loadModels(Repo::parakeet, {ModelNames::ASR::encoderFile}, cache(), cpuOnly);

    EXPECT_EQ(hub.fileRequestPaths(),
              std::vector<std::string>{parakeetRepo + "/resolve/main/parakeet_vocab.json"});
    EXPECT_EQ(readFile(folder / ModelNames::ASR::vocabularyFile), R"({"0":"a"})");
}

TEST_F(DownloadUtilsTest, SubPathRepositoryIsStoredUnderItsLocalFolder) {
    for (const auto& name : {ModelNames::ParakeetEOU::encoderFile, ModelNames::ParakeetEOU::decoderFile,
                             ModelNames::ParakeetEOU::jointFile}) {
        serveModel(eouRepo, "160ms", name);
        serveModel(eouRepo, "320ms", name);
    }
    hub.addFile(eouRepo, "160ms/vocab.json", "{}");
    hub.addFile(eouRepo, "160ms/tokenizer.model", "spm");
    hub.addFile(eouRepo, "160ms/notes.txt", "not collected under a sub-path");
    hub.addFile(eouRepo, "160ms/streaming_encoder.mlmodelc/analytics/coremldata.bin", "nested");
    hub.addFile(eouRepo, "root.json", "outside the sub-path");

    DownloadUtils::downloadRepo(Repo::parakeetEou160, cache());

    const fs::path folder = cache() / "parakeet-eou-streaming" / "160ms";
    const std::vector<std::string> expected{
        "decoder.mlmodelc/coremldata.bin",
        "decoder.mlmodelc/model.mil",
        "joint_decision.mlmodelc/coremldata.bin",
        "joint_decision.mlmodelc/model.mil",
        "streaming_encoder.mlmodelc/analytics/coremldata.bin",
        "streaming_encoder.mlmodelc/coremldata.bin",
        "streaming_encoder.mlmodelc/model.mil",
        "tokenizer.model",
        "vocab.json",
    };
    EXPECT_EQ(filesBelow(folder), expected);
    EXPECT_EQ(filesBelow(cache()).size(), expected.size());  // nothing of 320ms or the root
    const auto listings = hub.listingRequestPaths();
    ASSERT_FALSE(listings.empty());
    EXPECT_EQ(listings.front(), "api/models/" + eouRepo + "/tree/main/160ms");
    for (const auto& path : hub.requests()) {
        EXPECT_EQ(path.path.find("320ms"), std::string::npos) << path.path;
    }
}

TEST_F(DownloadUtilsTest, EmptyEntriesAreMadeWithoutARequestAndUnsizedOnesAreFetched) {
    serveModel(vadRepo, "", vadModel);
    hub.addFile(vadRepo, vadModel + "/analytics/coremldata.bin", "");
    hub.addFile(vadRepo, "config.json", "{\"a\":1}");
    hub.setListedSize(vadRepo, "config.json", std::nullopt);

    DownloadUtils::downloadRepo(Repo::vad, cache());

    const fs::path empty = vadFolder() / vadModel / "analytics" / "coremldata.bin";
    ASSERT_TRUE(fs::is_regular_file(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
    EXPECT_EQ(readFile(vadFolder() / "config.json"), "{\"a\":1}");
    const auto files = hub.fileRequestPaths();
    EXPECT_EQ(std::count(files.begin(), files.end(), vadRepo + "/resolve/main/config.json"), 1);
    for (const auto& path : files) {
        EXPECT_EQ(path.find("analytics"), std::string::npos);
    }
}

TEST_F(DownloadUtilsTest, RateLimitingOfListingsAndFiles) {
    struct Row {
        bool listing;
        FakeModelHub::Fault fault;
        int status;
    };
    const std::string failing = vadModel + "/model.mil";
    for (const Row& row : {Row{true, FakeModelHub::Fault::rateLimited, 429}, Row{true, FakeModelHub::Fault::unavailable, 503},
                           Row{false, FakeModelHub::Fault::rateLimited, 429},
                           Row{false, FakeModelHub::Fault::unavailable, 503}}) {
        SCOPED_TRACE(std::string(row.listing ? "listing " : "file ") + std::to_string(row.status));
        FakeModelHub rowHub;
        rowHub.addFile(vadRepo, "a.json", "{}");
        for (const auto& [path, content] : modelFiles(vadModel)) {
            rowHub.addFile(vadRepo, path, content);
        }
        if (row.listing) {
            rowHub.setListingFault(vadRepo, "", row.fault);
        } else {
            rowHub.setFileFault(vadRepo, failing, row.fault);
        }
        rowHub.start();
        test::ScopedEnvironment scoped;
        scoped.set("REGISTRY_URL", rowHub.baseURL());
        test::TemporaryFolder rowCache;

        const auto error = thrownBy<HuggingFaceDownloadError>(
            [&] { DownloadUtils::loadModels(Repo::vad, {vadModel}, rowCache.path(), cpuOnly); });

        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::rateLimited);
        EXPECT_EQ(error->statusCode(), row.status);
        const std::string message =
            row.listing ? "Rate limited while listing files" : "Rate limited while downloading " + failing;
        EXPECT_EQ(error->description(), "Hugging Face rate limit encountered: " + message);
        // Files fetched before the failure stay for the next run.
        const std::vector<std::string> kept =
            row.listing ? std::vector<std::string>{}
                        : std::vector<std::string>{"a.json", vadModel + "/coremldata.bin"};
        EXPECT_EQ(filesBelow(rowCache.path() / "silero-vad-coreml"), kept);
    }
}

TEST_F(DownloadUtilsTest, ListingErrorsAreReportedAsSuch) {
    struct Row {
        std::string name;
        std::function<void(FakeModelHub&)> arrange;
        std::function<void(const std::exception&)> check;
    };
    const std::vector<Row> rows{
        {"unknown repository (404)", [](FakeModelHub&) {},
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::downloadFailed);
             EXPECT_EQ(error->description(), "Failed to download " + vadRepo +
                                                  "/tree/main: The operation couldn\u2019t be completed. "
                                                  "(HTTP error 404.)");
         }},
        {"refused token (401)",
         [](FakeModelHub& h) { h.setRawListing(vadRepo, "", 401, R"({"error":"Invalid credentials"})"); },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::downloadFailed);
             const auto* underlying = [&]() -> const foundation::SystemError* {
                 try {
                     std::rethrow_exception(error->underlying());
                 } catch (const foundation::SystemError& system) {
                     static thread_local std::optional<foundation::SystemError> kept;
                     kept = system;
                     return &*kept;
                 } catch (...) {
                     return nullptr;
                 }
             }();
             ASSERT_NE(underlying, nullptr);
             EXPECT_TRUE(underlying->is(foundation::SystemError::httpDomain, 401));
             EXPECT_EQ(underlying->errorCase(), foundation::SystemError::Case::httpStatus);
         }},
        {"an error object instead of a listing",
         [](FakeModelHub& h) { h.setRawListing(vadRepo, "", 200, R"({"error":"odd"})"); },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::modelNotFound);
             EXPECT_EQ(error->description(), "Model file not found: " + vadModel);
         }},
        {"a body that is not JSON", [](FakeModelHub& h) { h.setRawListing(vadRepo, "", 200, "<html>"); },
         [](const std::exception& e) { EXPECT_NE(dynamic_cast<const foundation::JsonReadingError*>(&e), nullptr) << e.what(); }},
        {"a file answered 404",
         [](FakeModelHub& h) {
             for (const auto& [path, content] : modelFiles(vadModel)) {
                 h.addFile(vadRepo, path, content);
             }
             h.setFileFault(vadRepo, vadModel + "/model.mil", FakeModelHub::Fault::notFound);
         },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::downloadFailed);
             EXPECT_EQ(error->path(), vadModel + "/model.mil");
             EXPECT_EQ(error->description(), "Failed to download " + vadModel +
                                                  "/model.mil: The operation couldn\u2019t be completed. "
                                                  "(HTTP error 404.)");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModelHub rowHub;
        row.arrange(rowHub);
        rowHub.start();
        test::ScopedEnvironment scoped;
        scoped.set("REGISTRY_URL", rowHub.baseURL());
        test::TemporaryFolder rowCache;
        try {
            DownloadUtils::downloadRepo(Repo::vad, rowCache.path());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            row.check(error);
        }
    }
}

TEST_F(DownloadUtilsTest, TokenHeaderRules) {
    struct Row {
        std::optional<std::string> hf, hub, api;
        std::optional<std::string> header;
    };
    const std::vector<Row> rows{
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"abc", "ignored", std::nullopt, "Bearer abc"},
        {std::nullopt, std::nullopt, "xyz", "Bearer xyz"},
        {"", "ignored", std::nullopt, "Bearer"},  // "Bearer " with nothing after it, as received
    };
    serveModel(vadRepo, "", vadModel);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.header.value_or("(none)"));
        test::ScopedEnvironment scoped;
        scoped.set("HF_TOKEN", row.hf);
        scoped.set("HUGGING_FACE_HUB_TOKEN", row.hub);
        scoped.set("HUGGINGFACEHUB_API_TOKEN", row.api);
        test::TemporaryFolder rowCache;
        const std::size_t before = hub.requests().size();

        DownloadUtils::downloadRepo(Repo::vad, rowCache.path());

        const auto requests = hub.requests();
        ASSERT_EQ(requests.size(), before + 4);  // two listings, two files
        for (std::size_t i = before; i < requests.size(); ++i) {
            const auto& headers = requests[i].headers;
            if (row.header) {
                ASSERT_EQ(headers.count("Authorization"), 1u) << requests[i].path;
                EXPECT_EQ(requests[i].header("Authorization"), *row.header);
            } else {
                EXPECT_EQ(headers.count("Authorization"), 0u) << requests[i].path;
            }
        }
    }
}

TEST_F(DownloadUtilsTest, HostileListingEntriesNeverWriteOutsideTheCache) {
    const fs::path outside = temporary.path() / "outside";
    fs::create_directories(outside);
    serveModel(vadRepo, "", vadModel);
    for (const std::string& path : {std::string("../evil.json"), std::string("a/../../evil.json"),
                                    (outside / "absolute.json").string(), std::string("./dot.json"),
                                    std::string("back\\slash.json"), vadModel + "/../../../evil.json",
                                    vadModel + "//double.json"}) {
        hub.addListingEntry(vadRepo, "", {{"type", "file"}, {"path", path}, {"size", 4}});
    }
    hub.addListingEntry(vadRepo, "", {{"type", "directory"}, {"path", "../up"}});
    // Through the sub-path of a variant repository as well.
    for (const auto& name : {ModelNames::ParakeetEOU::encoderFile, ModelNames::ParakeetEOU::decoderFile,
                             ModelNames::ParakeetEOU::jointFile}) {
        serveModel(eouRepo, "160ms", name);
    }
    hub.addFile(eouRepo, "160ms/vocab.json", "{}");
    hub.addListingEntry(eouRepo, "160ms", {{"type", "file"}, {"path", "160ms/../../escape.json"}, {"size", 4}});

    DownloadUtils::downloadRepo(Repo::vad, cache());
    DownloadUtils::downloadRepo(Repo::parakeetEou160, cache());

    EXPECT_EQ(filesBelow(outside), std::vector<std::string>{});
    const auto all = filesBelow(temporary.path());
    for (const auto& file : all) {
        EXPECT_EQ(file.rfind("Models/", 0), 0u) << file;
        EXPECT_EQ(file.find("evil"), std::string::npos) << file;
        EXPECT_EQ(file.find("escape"), std::string::npos) << file;
    }
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
        EXPECT_EQ(request.path.find("evil"), std::string::npos) << request.path;
    }
    EXPECT_TRUE(log.contains("DownloadUtils: Refusing listing entry with an unsafe path: ../evil.json"));
    EXPECT_TRUE(fs::exists(vadFolder() / vadModel / "model.mil"));
}

TEST_F(DownloadUtilsTest, LinkInsideTheCacheDoesNotLeadWritesOutside) {
    const fs::path outside = temporary.path() / "outside";
    fs::create_directories(outside);
    const fs::path folder = cache() / "parakeet-tdt-0.6b-v3-coreml";
    for (const auto& name : {ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile,
                             ModelNames::ASR::decoderFile, ModelNames::ASR::jointFile}) {
        serveModel(parakeetRepo, "", name);
        if (name != ModelNames::ASR::encoderFile) {
            writeModel(folder, name);
        }
    }
    hub.addFile(parakeetRepo, ModelNames::ASR::vocabularyFile, "{}");
    writeFile(folder / ModelNames::ASR::vocabularyFile, "{}");
    hub.addFile(parakeetRepo, ModelNames::ASR::decoderFile + "/weights/weight.bin", "blob");
    hub.addFile(parakeetRepo, ModelNames::ASR::decoderFile + "/weights/nested/more.bin", "blob");
    fs::create_directory_symlink(outside, folder / ModelNames::ASR::decoderFile / "weights");

    DownloadUtils::downloadRepo(Repo::parakeet, cache());

    EXPECT_TRUE(fs::is_empty(outside));  // not even an empty folder
    EXPECT_TRUE(fs::exists(folder / ModelNames::ASR::encoderFile / "model.mil"));
}

TEST_F(DownloadUtilsTest, ShortOrFailedBodyNeverBecomesAModelFile) {
    struct Row {
        std::string name;
        std::function<void(FakeModelHub&, const std::string&)> arrange;
        bool cancel;
        std::function<void(const std::exception&)> check;
        bool keepsPartial = false;  // the bytes that arrived wait for the next run to continue them
    };
    const auto isHttpError = [](foundation::HttpError::Kind kind) {
        return [kind](const std::exception& e) {
            const auto* error = dynamic_cast<const foundation::HttpError*>(&e);
            ASSERT_NE(error, nullptr) << e.what();
            EXPECT_EQ(error->kind(), kind) << e.what();
        };
    };
    const std::vector<Row> rows{
        {"connection dropped mid-body",
         [](FakeModelHub& h, const std::string& path) { h.setFileFault(vadRepo, path, FakeModelHub::Fault::dropConnection); },
         false, isHttpError(foundation::HttpError::Kind::incompleteBody), true},
        {"stalled mid-body, past the stall limit",
         [](FakeModelHub& h, const std::string& path) { h.setFileFault(vadRepo, path, FakeModelHub::Fault::stallMidBody); },
         false,
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const foundation::HttpError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->kind(), foundation::HttpError::Kind::timedOut) << e.what();
             EXPECT_NE(std::string(e.what()).find("stalled"), std::string::npos) << e.what();
         },
         true},
        {"fewer bytes than listed",
         [](FakeModelHub& h, const std::string& path) { h.setListedSize(vadRepo, path, 100000); }, false,
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::downloadFailed);
             EXPECT_NE(error->description().find("of the 100000 bytes listed"), std::string::npos);
         }},
        {"stalled and cancelled",
         [](FakeModelHub& h, const std::string& path) { h.setFileFault(vadRepo, path, FakeModelHub::Fault::stall); },
         true, isHttpError(foundation::HttpError::Kind::cancelled)},
    };
    const std::string failing = vadModel + "/model.mil";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModelHub rowHub;
        rowHub.addFile(vadRepo, "a.json", "{}");
        for (const auto& [path, content] : modelFiles(vadModel)) {
            rowHub.addFile(vadRepo, path, content);
        }
        row.arrange(rowHub, failing);
        rowHub.start();
        test::ScopedEnvironment scoped;
        scoped.set("REGISTRY_URL", rowHub.baseURL());
        test::TemporaryFolder rowCache;

        const auto defaultStall = DownloadUtils::stallTimeout();
        DownloadUtils::setStallTimeout(std::chrono::milliseconds(500));
        std::stop_source stop;
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                DownloadUtils::downloadRepo(Repo::vad, rowCache.path(), std::nullopt, stop.get_token());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (row.cancel) {
            // Two listings, a.json, coremldata.bin, then the stalled model.mil.
            ASSERT_TRUE(rowHub.waitForRequests(5));
            stop.request_stop();
        }
        worker.join();
        DownloadUtils::setStallTimeout(defaultStall);

        ASSERT_TRUE(failure);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            row.check(error);
        }
        const fs::path folder = rowCache.path() / "silero-vad-coreml";
        // A failure keeps what was fetched; a stop removes the model it left unfinished, which
        // would otherwise pass for installed.
        std::vector<std::string> kept = row.cancel ? std::vector<std::string>{"a.json"}
                                                   : std::vector<std::string>{"a.json", vadModel + "/coremldata.bin"};
        if (row.keepsPartial) kept.insert(kept.begin() + 1, vadModel + "/.model.mil.partial");
        EXPECT_EQ(filesBelow(folder), kept);

        // The next run fetches only what is missing.
        rowHub.setFileFault(vadRepo, failing, FakeModelHub::Fault::none);
        rowHub.setListedSize(vadRepo, failing, static_cast<std::int64_t>(test::validProgram.size()));
        const std::size_t before = rowHub.fileRequestPaths().size();
        DownloadUtils::downloadRepo(Repo::vad, rowCache.path());
        const auto files = rowHub.fileRequestPaths();
        std::vector<std::string> refetched{vadRepo + "/resolve/main/" + failing};
        if (row.cancel) refetched.insert(refetched.begin(), vadRepo + "/resolve/main/" + vadModel + "/coremldata.bin");
        EXPECT_EQ(std::vector<std::string>(files.begin() + static_cast<std::ptrdiff_t>(before), files.end()),
                  refetched);
        EXPECT_EQ(readFile(folder / failing), test::validProgram);
        // Continued where it broke off, not started again.
        EXPECT_EQ(rowHub.server().requests().back().header("Range"),
                  row.keepsPartial ? "bytes=" + std::to_string(test::validProgram.size() / 2) + "-" : std::string());
        EXPECT_FALSE(fs::exists(folder / vadModel / ".model.mil.partial"));
    }
}

TEST_F(DownloadUtilsTest, RequestedModelsAreCheckedBeforeLoading) {
    struct Row {
        std::string requested;
        std::function<void(const fs::path&)> arrange;
        int code;
        foundation::SystemError::Case errorCase;
        std::string description;
        fs::path filePath;
    };
    const std::vector<Row> rows{
        {"plain.mlmodelc", [](const fs::path& f) { writeFile(f / "plain.mlmodelc", "x"); },
         foundation::SystemError::fileReadCorruptFile, foundation::SystemError::Case::fileCorrupt,
         "Model path is not a directory: plain.mlmodelc", "plain.mlmodelc"},
        {"bare.mlmodelc", [](const fs::path& f) { writeFile(f / "bare.mlmodelc" / "model.mil", test::validProgram); },
         foundation::SystemError::fileReadCorruptFile, foundation::SystemError::Case::fileCorrupt,
         "Missing coremldata.bin in model: bare.mlmodelc", "bare.mlmodelc/coremldata.bin"},
        {"absent.mlmodelc", [](const fs::path&) {}, foundation::SystemError::fileNoSuchFile,
         foundation::SystemError::Case::fileNotFound, "Model file not found: absent.mlmodelc", "absent.mlmodelc"},
    };
    writeModel(vadFolder(), vadModel);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested);
        row.arrange(vadFolder());
        const auto error = thrownBy<foundation::SystemError>(
            [&] { DownloadUtils::loadModels(Repo::vad, {vadModel, row.requested}, cache(), cpuOnly); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), foundation::SystemError::cocoaDomain);
        EXPECT_EQ(error->code(), row.code);
        EXPECT_EQ(error->errorCase(), row.errorCase);
        EXPECT_EQ(error->description(), row.description);
        EXPECT_EQ(error->filePath(), vadFolder() / row.filePath);
    }
    EXPECT_TRUE(log.contains("DownloadUtils: Missing coremldata.bin in bare.mlmodelc"));
    EXPECT_TRUE(hub.requests().empty());  // a requested name outside the required set is not fetched
}

TEST_F(DownloadUtilsTest, DamagedCachedModelIsDeletedAndFetchedAgainOnce) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string firstFailure;
    };
    const std::vector<Row> rows{
        {"lost coremldata.bin", [](const fs::path& model) { fs::remove(model / "coremldata.bin"); },
         "Missing coremldata.bin in model: " + vadModel},
        {"truncated model.mil",
         [](const fs::path& model) { writeFile(model / "model.mil", test::damagedProgram); }, ""},
    };
    serveModel(vadRepo, "", vadModel);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::LogCapture rowLog;
        fs::remove_all(vadFolder());
        writeModel(vadFolder(), vadModel);
        writeFile(vadFolder() / "stale.json", "left by an older version");
        row.damage(vadFolder() / vadModel);

        const auto models = DownloadUtils::loadModelsWithAutoRecovery(Repo::vad, {vadModel}, cache(), cpuOnly);

        EXPECT_EQ(models.size(), 1u);
        EXPECT_FALSE(fs::exists(vadFolder() / "stale.json"));  // the folder was deleted
        EXPECT_EQ(readFile(vadFolder() / vadModel / "model.mil"), test::validProgram);
        const auto lines = rowLog.lines();
        const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("DownloadUtils: First load failed: ", 0) == 0;
        });
        ASSERT_NE(first, lines.end());
        if (!row.firstFailure.empty()) {
            EXPECT_EQ(*first, "DownloadUtils: First load failed: " + row.firstFailure);
        }
        EXPECT_TRUE(rowLog.contains("DownloadUtils: Deleting cache and re-downloading\u2026"));
    }
}

TEST_F(DownloadUtilsTest, SecondFailureIsReportedAndTheFirstDropped) {
    serveModel(vadRepo, "", vadModel, test::damagedProgram);
    writeModel(vadFolder(), vadModel);
    fs::remove(vadFolder() / vadModel / "coremldata.bin");

    const auto error = thrownBy<coreml::MLModelError>(
        [&] { DownloadUtils::loadModelsWithAutoRecovery(Repo::vad, {vadModel}, cache(), cpuOnly); });

    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), coreml::MLModelError::Code::damaged);
}

TEST_F(DownloadUtilsTest, FailuresThatFetchingCannotMendKeepTheCache) {
    struct Row {
        std::string name;
        std::function<void(const fs::path&, FakeModelHub&)> arrange;
        std::function<void(const std::exception&)> check;
    };
    const std::vector<Row> rows{
        {"a model this interpreter cannot run",
         [](const fs::path& folder, FakeModelHub&) { writeModel(folder, vadModel, test::unsupportedProgram); },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const coreml::MLModelError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_TRUE(error->isUnsupported());
         }},
        {"a damaged model shipped with the application",
         [](const fs::path& folder, FakeModelHub&) {
             writeModel(folder, vadModel, test::damagedProgram);
             DownloadUtils::markAsShipped(folder);
         },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const coreml::MLModelError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_TRUE(error->isDamaged());
         }},
        {"a rate-limited download",
         [](const fs::path& folder, FakeModelHub& h) {
             writeFile(folder / "config.json", "{}");
             h.setListingFault(vadRepo, "", FakeModelHub::Fault::unavailable);
         },
         [](const std::exception& e) {
             const auto* error = dynamic_cast<const HuggingFaceDownloadError*>(&e);
             ASSERT_NE(error, nullptr) << e.what();
             EXPECT_EQ(error->errorCase(), HuggingFaceDownloadError::Case::rateLimited);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeModelHub rowHub;
        for (const auto& [path, content] : modelFiles(vadModel)) {
            rowHub.addFile(vadRepo, path, content);
        }
        test::TemporaryFolder rowCache;
        const fs::path folder = rowCache.path() / "silero-vad-coreml";
        row.arrange(folder, rowHub);
        rowHub.start();
        test::ScopedEnvironment scoped;
        scoped.set("REGISTRY_URL", rowHub.baseURL());
        const auto filesBefore = filesBelow(folder);

        try {
            DownloadUtils::loadModelsWithAutoRecovery(Repo::vad, {vadModel}, rowCache.path(), cpuOnly);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            row.check(error);
        }
        EXPECT_EQ(filesBelow(folder), filesBefore);
        EXPECT_TRUE(rowHub.fileRequestPaths().empty());
    }
}

}  // namespace
}  // namespace sonaric
