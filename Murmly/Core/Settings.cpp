#include "Murmly/Core/Settings.hpp"

namespace murmly {

namespace {

Settings::Entry entry(const Settings::BoolKey& setting) { return {setting.name, setting.defaultValue}; }
Settings::Entry entry(const Settings::TextKey& setting) { return {setting.name, std::string(setting.defaultValue)}; }
Settings::Entry entry(const OptionalTextSettingKey& setting) { return {setting.name, nullptr}; }

}  // namespace

std::vector<Settings::Entry> Settings::table() {
    return {entry(isOnboardingComplete), entry(autoDetectLanguage), entry(selectedLanguage), entry(restoreClipboard),
            entry(toggleModeEnabled),    entry(pushToTalkEnabled),  entry(selectedSTTEngine), entry(llmEnabled),
            entry(llmProvider),          entry(enhancementPromptId), entry(customPrompt),     entry(claudeModel),
            entry(openAIModel),          entry(localLLMModel),      entry(keychainMetadataMigrated),
            entry(updateFeedURL),        entry(shortcutsUnboundByDesktop)};
}

}  // namespace murmly
