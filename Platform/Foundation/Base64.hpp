#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace foundation {

/// Standard Base64 (RFC 4648 alphabet with '=' padding). Characters outside the alphabet, such as
/// line breaks, are skipped; nothing is returned when what remains is not whole groups of four
/// with padding only at the end.
std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknownCharacters(std::string_view text);

}  // namespace foundation
