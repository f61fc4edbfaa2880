#include "Murmly/Core/Settings.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace murmly {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A settings file of its own per test, removed afterwards.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("murmly-settings-table-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path file() const { return root_ / "settings.json"; }
    void store(const json& contents) const { std::ofstream(file()) << contents.dump(); }

    fs::path root_;
};

TEST(SettingsTable, NamesTypesAndDefaultsAreTheDocumentedOnes) {
    // The documented settings of the dictation pipeline, text enhancement and updates.
    const std::map<std::string, json> documented = {
        {"isOnboardingComplete", false},
        {"autoDetectLanguage", true},
        {"selectedLanguage", "auto"},
        {"restoreClipboard", true},
        {"toggleModeEnabled", true},
        {"pushToTalkEnabled", true},
        {"selectedSTTEngine", "parakeet"},
        {"llmEnabled", false},
        {"llmProvider", "none"},
        {"enhancementPromptId", "clean"},
        {"customPrompt",
         "Remove filler words, add punctuation, and condense long dictations into a concise summary. Return only "
         "the cleaned text, nothing else."},
        {"claudeModel", "claude-sonnet-4-20250514"},
        {"openAIModel", "gpt-4o-mini"},
        {"localLLMModel", "mlx-community/Qwen2.5-3B-Instruct-4bit"},
        {"keychain_metadata_migrated", false},
        {"updateFeedURL", nullptr},
        {"shortcutsUnboundByDesktop", nullptr},
    };
    std::map<std::string, json> table;
    for (const auto& entry : Settings::table()) {
        EXPECT_TRUE(table.emplace(std::string(entry.name), entry.defaultValue).second) << "twice: " << entry.name;
    }
    EXPECT_EQ(table, documented);

    EXPECT_EQ(Settings::apiKeyExists("claude_api_key"), "claude_api_key_exists");
    EXPECT_EQ(Settings::apiKeyPreview("openai_api_key"), "openai_api_key_preview");
    EXPECT_EQ(Settings::apiKeyFingerprint("claude_api_key"), "claude_api_key_fingerprint");
    EXPECT_EQ(Settings::shortcut("toggleRecording"), "shortcut.toggleRecording");
}

TEST_F(SettingsTest, EveryKeyReadsItsDefaultWhileAbsent) {
    foundation::UserDefaults defaults(file());
    for (const auto* setting : {&Settings::isOnboardingComplete, &Settings::autoDetectLanguage, &Settings::restoreClipboard,
                                &Settings::toggleModeEnabled, &Settings::pushToTalkEnabled, &Settings::llmEnabled,
                                &Settings::keychainMetadataMigrated}) {
        EXPECT_EQ(Settings::read(defaults, *setting), setting->defaultValue) << setting->name;
    }
    for (const auto* setting : {&Settings::selectedLanguage, &Settings::selectedSTTEngine, &Settings::llmProvider,
                                &Settings::enhancementPromptId, &Settings::customPrompt, &Settings::claudeModel,
                                &Settings::openAIModel, &Settings::localLLMModel}) {
        EXPECT_EQ(Settings::read(defaults, *setting), setting->defaultValue) << setting->name;
    }
    EXPECT_EQ(Settings::read(defaults, Settings::updateFeedURL), std::nullopt);
}

TEST_F(SettingsTest, AFileStoredEarlierReadsAsItDidThen) {
    // Values of other types than the setting's, as a hand-edited or older file may hold them.
    store({{"isOnboardingComplete", true},
           {"autoDetectLanguage", false},
           {"restoreClipboard", "no"},     // not a boolean: a default-true setting reads true
           {"toggleModeEnabled", 0},       // likewise
           {"llmEnabled", "YES"},          // a default-false setting reads booleans leniently
           {"keychain_metadata_migrated", 1},
           {"selectedLanguage", "de"},
           {"claudeModel", ""},            // an empty text is sent unchanged
           {"openAIModel", 4},             // a number reads as its text
           {"llmProvider", true},          // no text: the default
           {"updateFeedURL", "https://updates.example/feed.xml"}});
    const foundation::UserDefaults defaults(file());

    EXPECT_TRUE(Settings::read(defaults, Settings::isOnboardingComplete));
    EXPECT_FALSE(Settings::read(defaults, Settings::autoDetectLanguage));
    EXPECT_TRUE(Settings::read(defaults, Settings::restoreClipboard));
    EXPECT_TRUE(Settings::read(defaults, Settings::toggleModeEnabled));
    EXPECT_TRUE(Settings::read(defaults, Settings::llmEnabled));
    EXPECT_TRUE(Settings::read(defaults, Settings::keychainMetadataMigrated));
    EXPECT_EQ(Settings::read(defaults, Settings::selectedLanguage), "de");
    EXPECT_EQ(Settings::read(defaults, Settings::claudeModel), "");
    EXPECT_EQ(Settings::read(defaults, Settings::openAIModel), "4");
    EXPECT_EQ(Settings::read(defaults, Settings::llmProvider), "none");
    EXPECT_EQ(Settings::read(defaults, Settings::updateFeedURL), "https://updates.example/feed.xml");
}

TEST_F(SettingsTest, WritesKeepTheStoredTypes) {
    {
        foundation::UserDefaults defaults(file());
        Settings::write(defaults, Settings::pushToTalkEnabled, false);
        Settings::write(defaults, Settings::selectedSTTEngine, "whisper");
    }
    std::ifstream in(file());
    const json stored = json::parse(in);
    EXPECT_EQ(stored, json({{"pushToTalkEnabled", false}, {"selectedSTTEngine", "whisper"}}));
}

}  // namespace
}  // namespace murmly
