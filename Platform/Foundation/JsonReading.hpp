#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/Foundation/JsonReadingError.hpp"

namespace foundation {

/// How much JSON an outside file may hold. The library parses without recursion, but copying,
/// printing and comparing a value recurse once per level, so nesting is bounded before the value
/// is built, before any of that can run out of stack.
struct JsonLimits {
    std::size_t maxBytes = std::size_t{64} << 20;
    int maxDepth = 64;
};

/// The one way JSON from outside the program (model folders, tokenizers, settings, downloads) is
/// read: size and nesting limits checked before the value is built, in time linear in the text,
/// every failure a JsonReadingError naming the source. A NUL byte is refused where text follows it
/// (a value padded with NULs at its end is read).
class JsonReading {
public:
    /// Parses `text`; `source` names it in errors (a path, a URL, "the response").
    static nlohmann::json parse(std::string_view text, const std::string& source, JsonLimits limits = {});
    /// Reads and parses the file at `path`; a missing or unreadable file is a JsonReadingError too.
    static nlohmann::json readFile(const std::filesystem::path& path, JsonLimits limits = {});
    /// A value for an error message: compact JSON cut to `maxCharacters`, so an error never
    /// echoes a whole (possibly huge) value.
    static std::string excerpt(const nlohmann::json& value, std::size_t maxCharacters = 64);
    /// `text` cut to `maxCharacters` bytes (never inside a UTF-8 character) with "…" when cut: for
    /// errors that quote a part of an outside file, which a damaged file can make megabytes long.
    static std::string cut(std::string text, std::size_t maxCharacters);
};

}  // namespace foundation
