#include "TestSettings.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

namespace murmly::test {

void clearEnhancementSettings() {
    auto& defaults = foundation::UserDefaults::standard();
    for (const std::string& key :
         {Settings::llmEnabled.key(), Settings::llmProvider.key(), Settings::enhancementPromptId.key(),
          Settings::customPrompt.key(), Settings::claudeModel.key(), Settings::openAIModel.key(),
          Settings::keychainMetadataMigrated.key()}) {
        defaults.remove(key);
    }
    for (const char* account : {"claude_api_key", "openai_api_key"}) {
        defaults.remove(Settings::apiKeyExists(account));
        defaults.remove(Settings::apiKeyPreview(account));
    }
}

}  // namespace murmly::test
