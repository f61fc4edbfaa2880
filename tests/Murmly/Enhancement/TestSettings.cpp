#include "TestSettings.hpp"

#include "Platform/Foundation/UserDefaults.hpp"

namespace murmly::test {

void clearEnhancementSettings() {
    auto& defaults = foundation::UserDefaults::standard();
    for (const char* key : {"llmEnabled", "llmProvider", "enhancementPromptId", "customPrompt", "claudeModel",
                            "openAIModel", "keychain_metadata_migrated", "claude_api_key_exists",
                            "claude_api_key_preview", "openai_api_key_exists", "openai_api_key_preview"}) {
        defaults.remove(key);
    }
}

}  // namespace murmly::test
