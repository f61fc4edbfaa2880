#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace murmly {

/// The enhancement provider the user chose, stored as its raw text under "llmProvider".
enum class LLMProviderType { none, local, claude, openai };

/// "none", "local", "claude" or "openai".
std::string_view rawValue(LLMProviderType type);
/// The case whose raw value equals `text` exactly (case-sensitive, untrimmed), or nothing.
std::optional<LLMProviderType> llmProviderTypeFromRawValue(std::string_view text);
/// Every case in order: none, local, claude, openai.
const std::array<LLMProviderType, 4>& allLLMProviderTypes();
/// The label the interface shows for a provider: "None (Raw Transcript)", "Local (on-device)",
/// "Claude API", "OpenAI API".
std::string_view displayName(LLMProviderType type);

}  // namespace murmly
