#include "TestSettings.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/Foundation/UserDefaults.hpp"

namespace murmly::test {
namespace {

const bool isolated = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmly-enhancement-tests.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
    const std::filesystem::path root(pattern);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")).parent_path(), ignored);
    });
    return true;
}();

}  // namespace

void clearEnhancementSettings() {
    auto& defaults = foundation::UserDefaults::standard();
    for (const char* key : {"llmEnabled", "llmProvider", "enhancementPromptId", "customPrompt", "claudeModel",
                            "openAIModel", "keychain_metadata_migrated", "claude_api_key_exists",
                            "claude_api_key_preview", "openai_api_key_exists", "openai_api_key_preview"}) {
        defaults.remove(key);
    }
}

}  // namespace murmly::test
