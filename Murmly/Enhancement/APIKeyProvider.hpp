#pragma once

#include "Murmly/Core/LLMProviderType.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace murmly {

/// A cloud provider whose API key the user stores. Its raw value is the keychain account of the key.
enum class APIKeyProvider { claude, openai };

/// "claude_api_key" or "openai_api_key".
std::string_view rawValue(APIKeyProvider provider);
/// The case whose raw value equals `text` exactly, or nothing.
std::optional<APIKeyProvider> apiKeyProviderFromRawValue(std::string_view text);
/// Every case in order: claude, openai.
const std::array<APIKeyProvider, 2>& allAPIKeyProviders();
/// The account whose key the enhancement provider sends; nothing for the on-device one and none.
std::optional<APIKeyProvider> apiKeyProvider(LLMProviderType provider);

}  // namespace murmly
