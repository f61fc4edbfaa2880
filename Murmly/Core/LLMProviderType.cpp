#include "Murmly/Core/LLMProviderType.hpp"

namespace murmly {

std::string_view rawValue(LLMProviderType type) {
    switch (type) {
    case LLMProviderType::none: return "none";
    case LLMProviderType::local: return "local";
    case LLMProviderType::claude: return "claude";
    case LLMProviderType::openai: return "openai";
    }
    return "none";
}

std::optional<LLMProviderType> llmProviderTypeFromRawValue(std::string_view text) {
    for (LLMProviderType type : allLLMProviderTypes()) {
        if (rawValue(type) == text) return type;
    }
    return std::nullopt;
}

const std::array<LLMProviderType, 4>& allLLMProviderTypes() {
    static constexpr std::array<LLMProviderType, 4> all = {LLMProviderType::none, LLMProviderType::local,
                                                            LLMProviderType::claude, LLMProviderType::openai};
    return all;
}

std::string_view displayName(LLMProviderType type) {
    switch (type) {
    case LLMProviderType::none: return "None (Raw Transcript)";
    case LLMProviderType::local: return "Local (on-device)";
    case LLMProviderType::claude: return "Claude API";
    case LLMProviderType::openai: return "OpenAI API";
    }
    return "None (Raw Transcript)";
}

}  // namespace murmly
