#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Murmly/Enhancement/LLMEnhancer.hpp"
#include "Murmly/Enhancement/LocalLLMModelManager.hpp"
#include "Murmly/Enhancement/LocalLLMProvider.hpp"
#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UserDefaults.hpp"
#include "Platform/LanguageModel/LLMModelFactory.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"
#include "Platform/LanguageModel/ModelContainer.hpp"
#include "TestSettings.hpp"

using namespace murmly;
namespace fs = std::filesystem;

namespace {

const fs::path riggedModel = fs::path(MURMLY_TEST_FIXTURES_DIR) / "languagemodel" / "tiny-qwen2-rigged";

// Loads the tiny model whose answer is always "Hé!", counting loads and remembering the ids asked for.
struct RiggedLoader {
    std::atomic<int> loads{0};
    std::vector<std::string> ids;
    std::mutex mutex;

    LocalLLMProvider::Loader loader() {
        return [this](const languagemodel::ModelConfiguration& configuration) {
            ++loads;
            {
                std::lock_guard lock(mutex);
                ids.push_back(configuration.id + "@" + configuration.revision);
            }
            return languagemodel::LLMModelFactory::shared().loadContainer(configuration, riggedModel);
        };
    }
};

// A one-shot gate a fake load waits at.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The test environment's application.
QCoreApplication& application() { return *QCoreApplication::instance(); }

// The provider and the model manager read the settings they are handed; the application's own
// settings name another model, which nothing here may load or look for.
class LocalLLMProviderTests : public ::testing::Test {
protected:
    void SetUp() override {
        test::clearEnhancementSettings();
        foundation::UserDefaults::standard().set("localLLMModel", "someone/Application-Model-4bit");
        fs::remove(settingsFile_);
        settings_ = std::make_unique<foundation::UserDefaults>(settingsFile_);
    }
    void TearDown() override {
        foundation::UserDefaults::standard().remove("localLLMModel");
        settings_.reset();
        fs::remove(settingsFile_);
    }

    const fs::path settingsFile_ = fs::temp_directory_path() / ("local-llm-settings-" + std::to_string(::getpid()) + ".json");
    std::unique_ptr<foundation::UserDefaults> settings_;
};

}  // namespace

TEST_F(LocalLLMProviderTests, LoadsTheDefaultModelOnceAndReturnsTrimmedText) {
    RiggedLoader rigged;
    LocalLLMProvider provider(*settings_, rigged.loader());
    EXPECT_EQ(provider.name(), "Local MLX");
    EXPECT_TRUE(provider.validateKey());  // no model, no network
    EXPECT_EQ(rigged.loads, 0);

    EXPECT_EQ(provider.enhance("um so hello <|im_end|> there", "Clean this up."), "H\xC3\xA9!");
    EXPECT_EQ(provider.enhance("second dictation", "Clean this up."), "H\xC3\xA9!");
    EXPECT_EQ(rigged.loads, 1);
    EXPECT_EQ(rigged.ids, std::vector<std::string>{"mlx-community/Qwen2.5-3B-Instruct-4bit@main"});

    // A later change of the setting does not reach a provider that holds a model.
    settings_->set("localLLMModel", "someone/Other-Model-4bit");
    provider.enhance("third", "Clean this up.");
    EXPECT_EQ(rigged.loads, 1);
    LocalLLMProvider fresh(*settings_, rigged.loader());
    fresh.loadModel();
    EXPECT_EQ(rigged.ids.back(), "someone/Other-Model-4bit@main");
}

TEST_F(LocalLLMProviderTests, AGenerationPastItsTimeLimitFailsSoTheRawTranscriptIsUsed) {
    RiggedLoader rigged;
    LocalLLMProvider provider(*settings_, rigged.loader());
    EXPECT_EQ(LocalLLMProvider::defaultTimeLimit, std::chrono::seconds(30));
    provider.loadModel();
    provider.setTimeLimit(std::chrono::milliseconds(0));  // every generation runs past it
    try {
        provider.enhance("um so hello there", "Clean this up.");
        ADD_FAILURE() << "a generation past the limit gave a text";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error, MurmlyError::llmEnhancementFailed("The on-device model did not finish within 0 s"));
    }
    provider.setTimeLimit(LocalLLMProvider::defaultTimeLimit);
    EXPECT_EQ(provider.enhance("um so hello there", "Clean this up."), "H\xC3\xA9!");  // the model is still usable
}

// A model whose end token never comes runs until its context is full, through special tokens
// and control characters: that is no answer, so the raw transcript is used.
TEST_F(LocalLLMProviderTests, AGenerationThatNeverEndsIsAFailureNotAnAnswer) {
    const fs::path endless = fs::path(MURMLY_TEST_FIXTURES_DIR) / "languagemodel" / "tiny-qwen2-endless";
    LocalLLMProvider provider(*settings_, [&](const languagemodel::ModelConfiguration& configuration) {
        return languagemodel::LLMModelFactory::shared().loadContainer(configuration, endless);
    });
    try {
        const std::string answer = provider.enhance("um so hello there", "Fix.");
        ADD_FAILURE() << "a runaway generation gave the answer \"" << answer.substr(0, 60) << "\"";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
        EXPECT_NE(error.detail().find("did not end its answer"), std::string::npos) << error.detail();
    }
}

// A model that has broken down: its end tokens are a byte-level piece (id 319) and
// "<|endoftext|>" (id 256), which it samples now and then among stray bytes, most runs leaving
// pieces of characters in what it emitted. None of those may be pasted.
TEST_F(LocalLLMProviderTests, AnAnswerWithStrayBytesOfABrokenModelIsRefused) {
    const fs::path folder = fs::temp_directory_path() / ("murmly-babbling-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::copy(riggedModel, folder);
    const auto edit = [&](const char* name, const char* key, const nlohmann::json& value) {
        std::ifstream in(folder / name);
        nlohmann::json document = nlohmann::json::parse(in);
        in.close();
        document[key] = value;
        std::ofstream(folder / name) << document.dump();
    };
    edit("config.json", "eos_token_id", 319);
    edit("tokenizer_config.json", "eos_token", "<|endoftext|>");
    auto provider = std::make_shared<LocalLLMProvider>(*settings_, [&](const languagemodel::ModelConfiguration& configuration) {
        return languagemodel::LLMModelFactory::shared().loadContainer(configuration, folder);
    });
    settings_->set("llmEnabled", true);
    settings_->set("llmProvider", "local");
    settings_->set("enhancementPromptId", "custom");
    settings_->set("customPrompt", "Fix.");
    LLMEnhancer enhancer(*settings_, provider, nullptr, nullptr);
    int garbled = 0;
    for (int run = 0; run < 40; ++run) {
        try {
            const std::string answer = enhancer.enhance("um so hello there");
            EXPECT_EQ(answer.find("\uFFFD"), std::string::npos) << "run " << run << " pasted \"" << answer << "\"";
        } catch (const MurmlyError& error) {
            EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed) << error.detail();
            garbled += error.detail() == "Local MLX returned a garbled text" ? 1 : 0;
        }
    }
    EXPECT_GT(garbled, 0);  // the model did break down (about 28 runs in 40)
    fs::remove_all(folder);
}

TEST_F(LocalLLMProviderTests, SecondCallerDuringALoadFailsAtOnce) {
    RiggedLoader rigged;
    Gate gate;
    auto inner = rigged.loader();
    LocalLLMProvider provider(*settings_, [&](const languagemodel::ModelConfiguration& configuration) {
        gate.wait();
        return inner(configuration);
    });
    auto first = std::async(std::launch::async, [&] { return provider.enhance("hello", "Clean."); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return provider.isLoading(); }, 5000));
    try {
        provider.enhance("hello", "Clean.");
        ADD_FAILURE() << "the second caller did not fail";
    } catch (const MurmlyError& error) {
        EXPECT_EQ(error.kind(), MurmlyError::Kind::llmEnhancementFailed);
        EXPECT_NE(error.description().find("Local LLM model not loaded"), std::string::npos);
    }
    gate.open();
    EXPECT_EQ(first.get(), "H\xC3\xA9!");
    EXPECT_EQ(rigged.loads, 1);
}

TEST_F(LocalLLMProviderTests, FailedLoadIsPassedOnAndRetriedNextTime) {
    int attempts = 0;
    RiggedLoader rigged;
    auto inner = rigged.loader();
    LocalLLMProvider provider(*settings_, [&](const languagemodel::ModelConfiguration& configuration) {
        if (++attempts == 1) {
            throw languagemodel::LanguageModelError(languagemodel::LanguageModelError::Kind::downloadFailed, "no network");
        }
        return inner(configuration);
    });
    EXPECT_THROW(provider.enhance("hello", "Clean."), languagemodel::LanguageModelError);
    EXPECT_FALSE(provider.isLoading());
    EXPECT_FALSE(provider.isLoaded());
    EXPECT_EQ(provider.enhance("hello", "Clean."), "H\xC3\xA9!");
    EXPECT_EQ(attempts, 2);
}

TEST_F(LocalLLMProviderTests, ModelManagerSeesWeightFilesOnlyInTheRepositoryFolder) {
    application();
    const fs::path models = fs::temp_directory_path() / ("local-llm-models-" + std::to_string(::getpid()));
    fs::remove_all(models);
    const fs::path folder = models / "mlx-community" / "Qwen2.5-3B-Instruct-4bit";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool downloaded;
    };
    const std::vector<Case> cases{
        {"no folder", [] {}, false},
        {"configuration and tokenizer only", [&] {
             fs::create_directories(folder);
             std::ofstream(folder / "config.json") << "{}";
             std::ofstream(folder / "tokenizer.json") << "{}";
         }, false},
        {"a partial download", [&] { std::ofstream(folder / "model.safetensors.0001.part") << "x"; }, false},
        {"weights in a sub-folder", [&] {
             fs::create_directories(folder / "nested");
             std::ofstream(folder / "nested" / "model.safetensors");
         }, false},
        {"an empty weight file", [&] { std::ofstream(folder / "model.safetensors"); }, true},
        {"another repository selected", [&] { settings_->set("localLLMModel", "someone/Other"); }, false},
        {"an id that is no path", [&] { settings_->set("localLLMModel", "../mlx-community"); }, false},
    };
    for (const auto& c : cases) {
        c.arrange();
        LocalLLMModelManager manager(*settings_, [](const languagemodel::ModelConfiguration&) { return nullptr; },
                                     [&]() -> std::optional<fs::path> { return models; });
        EXPECT_EQ(manager.isDownloaded(), c.downloaded) << c.name;
    }
    // Without a caches folder the flag keeps its value.
    settings_->remove("localLLMModel");
    bool haveFolder = true;
    LocalLLMModelManager manager(*settings_, [](const languagemodel::ModelConfiguration&) { return nullptr; },
                                 [&]() -> std::optional<fs::path> { return haveFolder ? std::optional(models) : std::nullopt; });
    EXPECT_TRUE(manager.isDownloaded());
    haveFolder = false;
    fs::remove_all(models);
    manager.checkDownloaded();
    EXPECT_TRUE(manager.isDownloaded());
}

TEST_F(LocalLLMProviderTests, ModelManagerShowsDownloadProgressAndKeepsTheFailureUntilARetry) {
    application();
    const fs::path models = fs::temp_directory_path() / ("local-llm-progress-" + std::to_string(::getpid()));
    bool fails = true;
    Gate halfway;
    LocalLLMModelManager manager(
        *settings_, LocalLLMModelManager::ProgressLoader(
            [&](const languagemodel::ModelConfiguration&,
                const std::function<void(double)>& progress) -> std::shared_ptr<languagemodel::ModelContainer> {
                progress(0.427);
                halfway.wait();
                if (fails) throw std::runtime_error("Could not reach huggingface.co");
                progress(1.0);
                return nullptr;
            }),
        [&]() -> std::optional<fs::path> { return models; });
    manager.downloadModel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.downloadProgress() == 0.42; }, 5000));
    EXPECT_TRUE(manager.isDownloading());
    halfway.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isDownloading(); }, 5000));
    EXPECT_EQ(manager.downloadError(), "Could not reach huggingface.co");
    EXPECT_EQ(manager.downloadProgress(), 0.0);
    EXPECT_FALSE(manager.isDownloaded());
    fails = false;
    manager.downloadModel();  // the retry
    EXPECT_TRUE(manager.downloadError().empty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.isDownloaded(); }, 5000));
    EXPECT_TRUE(manager.downloadError().empty());
}

TEST_F(LocalLLMProviderTests, ModelManagerDownloadsOnceAndReportsInOrder) {
    application();
    const fs::path models = fs::temp_directory_path() / ("local-llm-download-" + std::to_string(::getpid()));
    fs::remove_all(models);
    for (const bool succeeds : {true, false}) {
        std::atomic<int> loads{0};
        Gate gate;
        LocalLLMModelManager manager(
            *settings_, [&](const languagemodel::ModelConfiguration&) -> std::shared_ptr<languagemodel::ModelContainer> {
                ++loads;
                gate.wait();
                if (!succeeds) throw languagemodel::LanguageModelError(languagemodel::LanguageModelError::Kind::downloadFailed, "offline");
                return nullptr;
            },
            [&]() -> std::optional<fs::path> { return models; });
        std::vector<std::string> changes;
        QObject::connect(&manager, &LocalLLMModelManager::isDownloadingChanged, [&](bool v) { changes.push_back(v ? "downloading" : "idle"); });
        QObject::connect(&manager, &LocalLLMModelManager::isDownloadedChanged, [&](bool v) { changes.push_back(v ? "downloaded" : "absent"); });

        manager.downloadModel();
        manager.downloadModel();  // returns at once: one download runs
        EXPECT_TRUE(manager.isDownloading());
        gate.open();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !manager.isDownloading(); }, 5000));
        EXPECT_EQ(loads, 1);
        if (succeeds) {
            EXPECT_EQ(changes, (std::vector<std::string>{"downloading", "idle", "downloaded"}));
            manager.downloadModel();  // on disk: nothing to do
            EXPECT_FALSE(manager.isDownloading());
        } else {
            EXPECT_EQ(changes, (std::vector<std::string>{"downloading", "idle"}));
            EXPECT_FALSE(manager.isDownloaded());
        }
    }
}
