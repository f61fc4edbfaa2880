#include "Platform/Foundation/Base64.hpp"

namespace foundation {

namespace {

int valueOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknownCharacters(std::string_view text) {
    std::vector<int> values;
    size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const int value = valueOf(c);
        if (value < 0) continue;
        if (padding > 0) return std::nullopt;  // data after padding
        values.push_back(value);
    }
    if (padding > 2 || (values.size() + padding) % 4 != 0 || values.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size() * 3 / 4);
    for (size_t i = 0; i < values.size(); i += 4) {
        const size_t left = values.size() - i;
        const std::uint32_t group = (values[i] << 18) | (values[i + 1] << 12) | (left > 2 ? values[i + 2] << 6 : 0) |
                                    (left > 3 ? values[i + 3] : 0);
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (left > 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (left > 3) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

}  // namespace foundation
