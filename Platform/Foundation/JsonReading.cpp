#include "Platform/Foundation/JsonReading.hpp"

#include "Platform/Foundation/RegularFile.hpp"

#include <cerrno>
#include <optional>
#include <string>

namespace foundation {
namespace {

constexpr std::size_t maxReasonCharacters = 160;
using JsonCase = JsonReadingError::Case;

// Whether the brackets of `text` open more than `maxDepth` levels, found in one pass before the
// parse builds anything. Brackets inside strings are text, and in a string a backslash takes the
// next character with it, as the parser reads them; so up to the first fault the parser would
// report, this counts the levels it would open, and the parse that follows can go no deeper. (The
// library's callback parser could check the depth as it goes, but it searches the enclosing array
// at the end of every object, which makes a long array of objects quadratic.)
bool nestsDeeperThan(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

/// Why the NUL bytes of `text` make it no JSON, or nothing. The parser takes a NUL for the end of
/// the text, so whatever follows one would be dropped unread; only NULs after the value (a file
/// padded with them) are let through to the parser, which then judges the value before them.
std::optional<std::string> nulProblem(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    if (nul == 0) return "it starts with a NUL byte, which no JSON text holds";
    if (text.find_first_not_of('\0', nul) == std::string_view::npos) return std::nullopt;
    return "a NUL byte at byte " + std::to_string(nul + 1) + " with text after it, which no JSON text holds";
}

}  // namespace

nlohmann::json JsonReading::parse(std::string_view text, const std::string& source, JsonLimits limits) {
    if (text.size() > limits.maxBytes) {
        throw JsonReadingError(JsonCase::tooLarge, source,
                               "holds " + RegularFile::sizeText(text.size()) + " of JSON, more than the " +
                                   RegularFile::sizeText(limits.maxBytes) + " allowed");
    }
    if (nestsDeeperThan(text, limits.maxDepth)) {
        throw JsonReadingError(JsonCase::tooDeep, source,
                               "JSON nested more than " + std::to_string(limits.maxDepth) + " levels deep");
    }
    if (const auto problem = nulProblem(text)) {
        throw JsonReadingError(JsonCase::notJson, source, "not valid JSON (" + *problem + ")");
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonReadingError(JsonCase::notJson, source, "not valid JSON (" + cut(e.what(), maxReasonCharacters) + ")");
    }
}

nlohmann::json JsonReading::readFile(const std::filesystem::path& path, JsonLimits limits) {
    RegularFile file(path);
    if (!file.isOpen()) throw JsonReadingError(JsonCase::unreadable, path.string(), file.reason());
    std::string text;
    if (!file.readAll(text, limits.maxBytes)) {
        throw JsonReadingError(file.error() == EFBIG ? JsonCase::tooLarge : JsonCase::unreadable, path.string(), file.reason());
    }
    return parse(text, path.string(), limits);
}

std::string JsonReading::cut(std::string text, std::size_t maxCharacters) {
    if (text.size() <= maxCharacters) return text;
    std::size_t at = maxCharacters;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    text.resize(at);
    return text + "…";
}

std::string JsonReading::excerpt(const nlohmann::json& value, std::size_t maxCharacters) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > maxCharacters) {
        // Only the start is shown, so only the start is copied.
        const nlohmann::json start = value.get_ref<const std::string&>().substr(0, maxCharacters + 4);
        return cut(start.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), maxCharacters);
    }
    return cut(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), maxCharacters);
}

}  // namespace foundation
