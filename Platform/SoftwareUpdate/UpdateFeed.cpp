#include "Platform/SoftwareUpdate/UpdateFeed.hpp"

#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/SoftwareUpdate/UpdateError.hpp"
#include "Platform/SoftwareUpdate/Version.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace softwareupdate {
namespace {

using nlohmann::json;

/// At most `limit` bytes, cut at a character boundary so that no UTF-8 sequence is split.
std::string shortened(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end) + "…";
}

std::optional<std::string> optionalText(const json& feed, const char* key, std::size_t limit) {
    auto it = feed.find(key);
    if (it == feed.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        throw UpdateError(UpdateError::Kind::invalidFeed, std::string("\"") + key + "\" is not a text");
    }
    std::string text = it->get<std::string>();
    if (text.empty()) return std::nullopt;
    return shortened(text, limit);
}

bool isPlainHttpsAddress(const std::string& link) {
    constexpr std::string_view scheme = "https://";
    if (link.size() <= scheme.size() || link.size() > 2000) return false;
    if (!std::equal(scheme.begin(), scheme.end(), link.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        return false;
    }
    return std::none_of(link.begin(), link.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\';
    });
}

}  // namespace

UpdateItem UpdateFeed::parse(std::string_view body) {
    json feed;
    try {
        feed = foundation::JsonReading::parse(body, "the update feed", foundation::JsonLimits{std::size_t{1} << 20, 16});
    } catch (const foundation::JsonReadingError& error) {
        throw UpdateError(UpdateError::Kind::invalidFeed, error.reason());
    }
    if (!feed.is_object()) throw UpdateError(UpdateError::Kind::invalidFeed, "it is not a JSON object");

    auto version = feed.find("version");
    if (version == feed.end()) throw UpdateError(UpdateError::Kind::invalidFeed, "\"version\" is missing");
    if (!version->is_string() || version->get<std::string>().size() > 64 ||
        !Version::parse(version->get<std::string>())) {
        throw UpdateError(UpdateError::Kind::invalidFeed, "\"version\" is not a version");
    }

    UpdateItem item;
    item.version = version->get<std::string>();
    item.title = optionalText(feed, "title", maximumTitleLength);
    item.releaseNotes = optionalText(feed, "releaseNotes", maximumReleaseNotesLength);
    if (auto link = optionalText(feed, "link", 2000); link && isPlainHttpsAddress(*link)) item.link = link;
    return item;
}

}  // namespace softwareupdate
