#include "Platform/SoftwareUpdate/Version.hpp"

#include <algorithm>
#include <charconv>

namespace softwareupdate {
namespace {

bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = s.find(separator, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
    const bool aNumber = isDigits(a);
    const bool bNumber = isDigits(b);
    if (aNumber && bNumber) {
        // Compared by value without overflow: strip leading zeros, then longer is larger.
        auto strip = [](const std::string& s) {
            std::size_t first = s.find_first_not_of('0');
            return first == std::string::npos ? std::string_view() : std::string_view(s).substr(first);
        };
        std::string_view x = strip(a), y = strip(b);
        if (x.size() != y.size()) return x.size() <=> y.size();
        return x.compare(y) <=> 0;
    }
    if (aNumber != bNumber) return aNumber ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
    std::string_view rest = text;
    if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        if (!std::all_of(rest.begin() + plus + 1, rest.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
            }) || plus + 1 == rest.size()) {
            return std::nullopt;
        }
        rest = rest.substr(0, plus);
    }
    std::string_view core = rest;
    std::string_view pre;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        core = rest.substr(0, dash);
        pre = rest.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }

    Version version;
    version.text_ = std::string(text);
    for (std::string_view part : split(core, '.')) {
        // Up to 18 digits, so that every number fits.
        if (!isDigits(part) || part.size() > 18) return std::nullopt;
        std::uint64_t value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        version.numbers_.push_back(value);
    }
    if (!pre.empty()) {
        for (std::string_view part : split(pre, '.')) {
            if (!isIdentifier(part)) return std::nullopt;
            version.preRelease_.emplace_back(part);
        }
    }
    return version;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    const std::size_t count = std::max(a.numbers_.size(), b.numbers_.size());
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t x = i < a.numbers_.size() ? a.numbers_[i] : 0;
        std::uint64_t y = i < b.numbers_.size() ? b.numbers_[i] : 0;
        if (x != y) return x <=> y;
    }
    if (a.preRelease_.empty() != b.preRelease_.empty()) {
        return a.preRelease_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const std::size_t common = std::min(a.preRelease_.size(), b.preRelease_.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compareIdentifiers(a.preRelease_[i], b.preRelease_[i]); order != 0) return order;
    }
    return a.preRelease_.size() <=> b.preRelease_.size();
}

}  // namespace softwareupdate
