#include "Murmly/Enhancement/APIKeyProvider.hpp"

namespace murmly {

std::string_view rawValue(APIKeyProvider provider) {
    return provider == APIKeyProvider::claude ? "claude_api_key" : "openai_api_key";
}

std::optional<APIKeyProvider> apiKeyProviderFromRawValue(std::string_view text) {
    for (APIKeyProvider provider : allAPIKeyProviders()) {
        if (rawValue(provider) == text) return provider;
    }
    return std::nullopt;
}

const std::array<APIKeyProvider, 2>& allAPIKeyProviders() {
    static constexpr std::array<APIKeyProvider, 2> all = {APIKeyProvider::claude, APIKeyProvider::openai};
    return all;
}

std::optional<APIKeyProvider> apiKeyProvider(LLMProviderType provider) {
    if (provider == LLMProviderType::claude) return APIKeyProvider::claude;
    if (provider == LLMProviderType::openai) return APIKeyProvider::openai;
    return std::nullopt;
}

}  // namespace murmly
