#include "Platform/Foundation/HubAddress.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace foundation {

namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isSchemeChar(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalpha(u) || (!first && (std::isdigit(u) || c == '+' || c == '-' || c == '.'));
}

/// Length of the scheme before ":", or 0 when the text does not start with one.
std::size_t schemeLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isSchemeChar(text[i], i == 0)) {
        ++i;
    }
    return i > 0 && i < text.size() && text[i] == ':' ? i : 0;
}

bool isAllowedChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80) {
        return true;
    }
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<HubAddress> HubAddress::parse(const std::string& text) {
    if (!isWellFormed(text)) {
        return std::nullopt;
    }
    std::string_view view(text);
    const std::size_t schemeEnd = schemeLength(view);
    if (schemeEnd == 0 || view.substr(schemeEnd, 3) != "://") {
        return std::nullopt;
    }
    HubAddress address;
    address.scheme = lower(view.substr(0, schemeEnd));
    std::string_view authority = view.substr(schemeEnd + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            hasPort = true;
            port = after.substr(1);
        }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        hasPort = true;
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    address.host = lower(host);
    if (hasPort && !port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const int value = std::stoi(std::string(port));
        if (value > 65535) {
            return std::nullopt;
        }
        address.port = value;
    }
    return address;
}

bool HubAddress::isWellFormed(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!isAllowedChar(c)) {
            return false;
        }
        if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2]))) {
            return false;
        }
    }
    std::string_view view(text);
    const std::size_t schemeEnd = schemeLength(view);
    if (schemeEnd > 0 && view.substr(schemeEnd, 3) == "://") {
        std::string_view authority = view.substr(schemeEnd + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            authority.remove_prefix(at + 1);
        }
        // A port must be digits; brackets only around an IPv6 literal.
        std::string_view rest = authority;
        if (!rest.empty() && rest.front() == '[') {
            const auto close = rest.find(']');
            if (close == std::string_view::npos) {
                return false;
            }
            rest.remove_prefix(close + 1);
            if (!rest.empty() && rest.front() != ':') {
                return false;
            }
        } else if (rest.find_first_of("[]") != std::string_view::npos) {
            return false;
        }
        if (auto colon = rest.find(':'); colon != std::string_view::npos) {
            std::string_view port = rest.substr(colon + 1);
            if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                return false;
            }
        }
    }
    return true;
}

std::string HubAddress::redacted(const std::string& text) {
    std::size_t start = 0;
    if (auto scheme = text.find("://"); scheme != std::string::npos) {
        start = scheme + 3;
    }
    std::size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = text.size();
    }
    const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) {
        return text;
    }
    return text.substr(0, start) + "***" + text.substr(at);
}

bool HubAddress::isLoopback() const {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

}  // namespace foundation
