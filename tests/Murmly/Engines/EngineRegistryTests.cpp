#include "Murmly/Engines/STTEngineRegistry.hpp"
#include "Murmly/Core/Settings.hpp"
#include "Murmly/Engines/STTModel.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace murmly {
namespace {

class FakeEngine final : public STTEngine {
public:
    FakeEngine(std::string name, STTEngineType type) : name_(std::move(name)), type_(type) {}
    std::string name() const override { return name_; }
    STTEngineType engineType() const override { return type_; }
    bool isModelLoaded() override { return !loadedIds.empty(); }
    void loadModel(const std::string& id) override { loadedIds.push_back(id); }
    TranscriptionResult transcribe(const std::vector<float>&, const std::string&) override { return {}; }
    std::vector<std::string> loadedIds;

private:
    std::string name_;
    STTEngineType type_;
};

class EngineRegistryTest : public ::testing::Test {
protected:
    std::filesystem::path file_ = std::filesystem::temp_directory_path() /
                                  ("registry-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    foundation::UserDefaults defaults_{file_};
    std::shared_ptr<FakeEngine> parakeet_ = std::make_shared<FakeEngine>("Parakeet", STTEngineType::parakeet);
    std::shared_ptr<FakeEngine> whisper_ = std::make_shared<FakeEngine>("Whisper", STTEngineType::whisper);
    ~EngineRegistryTest() override { std::filesystem::remove(file_); }
};

TEST(STTEngineTypeTest, OnlyTheExactRawTextsNameAnEngine) {
    EXPECT_EQ(sttEngineTypeFromRawValue("parakeet"), STTEngineType::parakeet);
    EXPECT_EQ(sttEngineTypeFromRawValue("whisper"), STTEngineType::whisper);
    for (const char* text : {"Whisper", "parakeet-tdt-v2", "", " whisper"}) {
        EXPECT_FALSE(sttEngineTypeFromRawValue(text)) << text;
    }
    EXPECT_EQ(rawValue(STTEngineType::whisper), "whisper");
}

TEST(STTModelTest, TheCatalogueListsParakeetThenWhisper) {
    const auto& catalogue = STTModel::catalogue();
    ASSERT_EQ(catalogue.size(), 2u);
    EXPECT_EQ(catalogue[0].id, "parakeet-tdt-v2");
    EXPECT_EQ(catalogue[0].sizeBytes, 640'000'000);
    EXPECT_EQ(catalogue[0].name, "Parakeet TDT v3");
    EXPECT_FALSE(catalogue[0].isBundled);  // built in only when the installation ships it
    EXPECT_EQ(catalogue[0].languages.size(), 26u);
    EXPECT_EQ(catalogue[0].languages.front(), "en");
    EXPECT_EQ(catalogue[0].languages.back(), "eu");
    EXPECT_EQ(catalogue[1], STTModel::whisperLargeV3Turbo());
    EXPECT_EQ(catalogue[1].id, "whisper-large-v3-turbo");
    EXPECT_EQ(catalogue[1].sizeBytes, 1'600'000'000);
    EXPECT_TRUE(catalogue[1].languages.empty());
    EXPECT_FALSE(catalogue[1].isBundled);
}

TEST_F(EngineRegistryTest, TheStoredChoiceSelectsWhisperOnlyByItsExactText) {
    const std::vector<std::pair<std::optional<std::string>, STTEngineType>> cases{
        {std::nullopt, STTEngineType::parakeet}, {"whisper", STTEngineType::whisper},
        {"Whisper", STTEngineType::parakeet}, {"parakeet-tdt-v2", STTEngineType::parakeet}};
    for (const auto& [stored, expected] : cases) {
        if (stored) defaults_.set(Settings::selectedSTTEngine.key(), *stored);
        else defaults_.remove(Settings::selectedSTTEngine.key());
        STTEngineRegistry registry(parakeet_, whisper_, defaults_);
        EXPECT_EQ(registry.activeEngineType(), expected) << stored.value_or("(none)");
        EXPECT_EQ(&registry.activeEngine(), expected == STTEngineType::whisper ? static_cast<STTEngine*>(whisper_.get())
                                                                               : parakeet_.get());
        // Reading the choice writes nothing.
        EXPECT_EQ(defaults_.string(Settings::selectedSTTEngine.key()), stored);
    }
}

TEST_F(EngineRegistryTest, EveryAssignmentIsWrittenButOnlyAChangeNotifies) {
    STTEngineRegistry registry(parakeet_, whisper_, defaults_);
    QSignalSpy changes(&registry, &STTEngineRegistry::activeEngineTypeChanged);
    registry.setActiveEngineType(STTEngineType::parakeet);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(defaults_.string(Settings::selectedSTTEngine.key()), "parakeet");
    registry.setActiveEngineType(STTEngineType::whisper);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(defaults_.string(Settings::selectedSTTEngine.key()), "whisper");

    // Loading goes to the active engine with its catalogue id; switching loads and frees nothing.
    registry.loadActiveEngine();
    registry.setActiveEngineType(STTEngineType::parakeet);
    registry.loadActiveEngine();
    EXPECT_EQ(whisper_->loadedIds, std::vector<std::string>{"whisper-large-v3-turbo"});
    EXPECT_EQ(parakeet_->loadedIds, std::vector<std::string>{"parakeet-tdt-v2"});
}

}  // namespace
}  // namespace murmly
