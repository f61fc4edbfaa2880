#include "TestSettings.hpp"

#include "Murmly/Core/Settings.hpp"
#include "Murmly/Enhancement/KeyVerification.hpp"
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
    for (const APIKeyProvider provider : {APIKeyProvider::claude, APIKeyProvider::openai}) {
        for (const std::string& key : KeyVerification::settingKeys(provider)) defaults.remove(key);
    }
}

}  // namespace murmly::test
