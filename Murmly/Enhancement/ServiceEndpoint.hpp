#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/HttpClient.hpp"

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
    /// The most tokens an enhancement request asks the model for.
    static constexpr int maximumAnswerTokens = 4096;
    /// The longest answer text those tokens can make: a token is a few bytes of text, 16 at the
    /// very most in a clean-up (long runs of one character aside, which no clean-up holds).
    static constexpr std::size_t maximumAnswerBytes = std::size_t{maximumAnswerTokens} * 16;
    /// The largest reply kept. An answer of the at most 4096 tokens a request asks for is a few
    /// hundred kilobytes of JSON at worst; anything beyond is a broken endpoint or proxy, which
    /// must not fill the memory for as long as the time-out lasts.
    std::uint64_t maximumReplySize = 4 * 1024 * 1024;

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

    /// Sends an enhancement request of the service named `service` ("Claude", "OpenAI"), its
    /// reply bounded to maximumReplySize. The failures a person can act on are told in plain
    /// words: a reply beyond the bound as MurmlyError llmEnhancementFailed "The <service> API's
    /// answer is too large (more than 4 MB)", reply headers beyond the transfer's bound as
    /// llmEnhancementFailed "The <service> API's reply headers are too large" (or "... reply trailer
    /// (the header fields after its body) is too large"), a time-out as
    /// networkError "The <service> API did not answer within 30 s". Other transfer failures pass
    /// on unchanged.
    foundation::HttpResponse send(const foundation::HttpClient& client, foundation::HttpRequest request,
                                  std::string_view service) const;
    /// `answer` as it is pasted and stored (providertext::printableAnswer, without white space at
    /// either end), when the model can have written it within maximumAnswerTokens; a longer one
    /// comes from something else than the model asked (a proxy, an endpoint that ignores the
    /// bound) and fails with MurmlyError llmEnhancementFailed "The <service> API's answer is
    /// longer than the 4096 tokens asked for". The API key `key`, as the request carried it, is
    /// redacted in the answer before its controls are dropped (printableAnswer) and in the
    /// printable text: an endpoint that echoes the key (a wrong override, a compromised proxy),
    /// whole, split by controls, escape sequences, line breaks or characters drawn as nothing, or
    /// after an escape that would take one of its characters, must not get it pasted into a window
    /// and kept in the history.
    static std::string checkedAnswer(std::string_view answer, std::string_view service, std::string_view key);
};

}  // namespace murmly
