#include "Murmly/Enhancement/ServiceEndpoint.hpp"

#include <cstdlib>

#include "Murmly/Core/MurmlyError.hpp"
#include "Murmly/Enhancement/ProviderText.hpp"

namespace murmly {
namespace {

ServiceEndpoint fromEnvironment(const char* variable, const char* fallback) {
    ServiceEndpoint endpoint;
    const char* value = std::getenv(variable);
    endpoint.baseUrl = (value != nullptr && *value != '\0') ? value : fallback;
    return endpoint;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

/// "30 s", "1.5 s" or "300 ms".
std::string duration(std::chrono::milliseconds span) {
    const auto ms = span.count();
    if (ms < 1000) return std::to_string(ms) + " ms";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

/// "4 MB", or the exact count of bytes for a bound that is no whole number of megabytes.
std::string size(std::uint64_t bytes) {
    constexpr std::uint64_t megabyte = 1024 * 1024;
    return bytes % megabyte == 0 ? std::to_string(bytes / megabyte) + " MB" : std::to_string(bytes) + " bytes";
}

bool isLoopbackHost(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

ServiceEndpoint ServiceEndpoint::claude() { return fromEnvironment(claudeOverrideVariable, "https://api.anthropic.com"); }

ServiceEndpoint ServiceEndpoint::openAI() { return fromEnvironment(openAIOverrideVariable, "https://api.openai.com"); }

std::optional<std::string> ServiceEndpoint::problem() const {
    const std::string invalid = "Invalid service address \"" + baseUrl + "\"";
    if (!providertext::isHeaderSafe(baseUrl) || baseUrl.find(' ') != std::string::npos) return invalid;
    std::string_view rest;
    bool secure = false;
    if (startsWith(baseUrl, "https://")) {
        rest = std::string_view(baseUrl).substr(8);
        secure = true;
    } else if (startsWith(baseUrl, "http://")) {
        rest = std::string_view(baseUrl).substr(7);
    } else {
        return invalid;
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information ("user@host") would let a text that starts like a loopback address name
    // another host; such addresses have no use here.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid;
    if (secure) return std::nullopt;
    std::string_view host = authority;
    if (host.front() == '[') {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (!isLoopbackHost(host)) {
        return invalid + ": plain HTTP is accepted only for 127.0.0.1, ::1 or localhost";
    }
    return std::nullopt;
}

std::string ServiceEndpoint::url(std::string_view path) const {
    std::string base = baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(path);
}

foundation::HttpResponse ServiceEndpoint::send(const foundation::HttpClient& client, foundation::HttpRequest request,
                                               std::string_view service) const {
    request.maximumBodySize = maximumReplySize;
    try {
        return client.send(request);
    } catch (const foundation::HttpError& error) {
        const std::string name = "The " + std::string(service) + " API";
        switch (error.kind()) {
        case foundation::HttpError::Kind::bodyTooLarge:
            throw MurmlyError::llmEnhancementFailed(name + "'s answer is too large (more than " + size(maximumReplySize) +
                                                    ")");
        case foundation::HttpError::Kind::headersTooLarge:
            throw MurmlyError::llmEnhancementFailed(name + "'s reply headers are too large");
        case foundation::HttpError::Kind::trailerTooLarge:
            throw MurmlyError::llmEnhancementFailed(name + "'s reply trailer (the header fields after its body) is too large");
        case foundation::HttpError::Kind::timedOut:
            throw MurmlyError::networkError(name + " did not answer within " + duration(request.timeout));
        default: throw;
        }
    }
}

std::string ServiceEndpoint::checkedAnswer(std::string_view answer, std::string_view service, std::string_view key) {
    std::string text = providertext::trimmed(answer);
    if (text.size() > maximumAnswerBytes) {
        throw MurmlyError::llmEnhancementFailed("The " + std::string(service) + " API's answer is longer than the " +
                                                std::to_string(maximumAnswerTokens) + " tokens asked for (" +
                                                std::to_string(text.size()) + " bytes)");
    }
    // The key is looked for in the answer as received, across whatever printing drops or joins,
    // and once more in the text that is pasted and stored.
    return providertext::redacted(providertext::printableAnswer(text, key), key);
}

}  // namespace murmly
