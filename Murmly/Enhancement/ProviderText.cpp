#include "Murmly/Enhancement/ProviderText.hpp"

#include <QString>

#include <cstdint>

namespace murmly::providertext {

std::string trimmed(std::string_view text) {
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return value.trimmed().toStdString();
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) { ++i; continue; }
        if (lead >= 0xC2 && lead <= 0xDF) { length = 2; point = lead & 0x1F; }
        else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; point = lead & 0x0F; }
        else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; point = lead & 0x07; }
        else return false;
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
            (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

bool isHeaderSafe(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

std::string redacted(std::string text, std::string_view secret) {
    if (secret.size() < 8) return text;
    static constexpr std::string_view replacement = "[API key]";
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + replacement.size())) {
        text.replace(at, secret.size(), replacement);
    }
    return text;
}

}  // namespace murmly::providertext

namespace murmly::providertext {

std::string statusErrorText(std::string_view vendor, long status, const std::string& body, std::string_view key) {
    const std::string shown = isValidUtf8(body) ? redacted(body, key) : std::string("Unknown error");
    return std::string(vendor) + " API error (" + std::to_string(status) + "): " + shown;
}

}  // namespace murmly::providertext
