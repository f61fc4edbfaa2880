#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softwareupdate {

/// A release version such as "1.2.0", "v2.0" or "1.3.0-beta.2": dot-separated numbers, an
/// optional pre-release part after "-" and optional build data after "+" (ignored). Missing
/// numbers count as zero ("1.2" equals "1.2.0"); a pre-release comes before its release, and
/// pre-release parts compare like semantic versions (numbers by value, words by text, numbers
/// before words).
class Version {
public:
    /// Nothing for a text that is not a version.
    static std::optional<Version> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }

    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
    friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

private:
    std::string text_;
    std::vector<std::uint64_t> numbers_;
    std::vector<std::string> preRelease_;
};

}  // namespace softwareupdate
