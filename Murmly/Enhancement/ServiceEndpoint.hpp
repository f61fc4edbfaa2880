#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murmly {

/// Where a cloud provider sends its requests and how long it waits for an answer.
/// The base address defaults to the service's public HTTPS address; an environment variable
/// (MURMLY_CLAUDE_BASE_URL, MURMLY_OPENAI_BASE_URL) can point it elsewhere, for example at a test
/// server. Because the API key travels with every request, only HTTPS is accepted, and plain
/// HTTP only for a loopback host.
struct ServiceEndpoint {
    std::string baseUrl;
    std::chrono::milliseconds enhanceTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds validateTimeout{std::chrono::seconds(10)};

    static constexpr const char* claudeOverrideVariable = "MURMLY_CLAUDE_BASE_URL";
    static constexpr const char* openAIOverrideVariable = "MURMLY_OPENAI_BASE_URL";

    /// "https://api.anthropic.com", or the override.
    static ServiceEndpoint claude();
    /// "https://api.openai.com", or the override.
    static ServiceEndpoint openAI();

    /// Why `baseUrl` must not be used, or nothing when it is fine.
    std::optional<std::string> problem() const;
    /// The base address (without a trailing "/") followed by `path`.
    std::string url(std::string_view path) const;
};

}  // namespace murmly
