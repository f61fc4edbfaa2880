#include "Platform/Foundation/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace foundation {

namespace {

icu::UnicodeString fromUtf8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        throw std::runtime_error(std::string("Unicode normalisation is unavailable: ") + u_errorName(status));
    }
    return *normalizer;
}

}  // namespace

std::vector<std::string> UnicodeText::characters(std::string_view utf8) {
    std::vector<std::string> result;
    if (utf8.empty()) {
        return result;
    }
    const icu::UnicodeString text = fromUtf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) {
        throw std::runtime_error(std::string("Unicode segmentation is unavailable: ") + u_errorName(status));
    }
    breaks->setText(text);
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        result.push_back(toUtf8(text.tempSubStringBetween(start, end)));
    }
    return result;
}

std::string UnicodeText::canonicalForm(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalized = nfc().normalize(fromUtf8(utf8), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("cannot normalise text: ") + u_errorName(status));
    }
    return toUtf8(normalized);
}

bool UnicodeText::canonicallyEqual(std::string_view a, std::string_view b) {
    return a == b || canonicalForm(a) == canonicalForm(b);
}

bool UnicodeText::isControl(char32_t point) {
    return point < 0x20 || (point >= 0x7F && point <= 0x9F) || (point >= 0x202A && point <= 0x202E) ||
           (point >= 0x2066 && point <= 0x2069);
}

bool UnicodeText::isDefaultIgnorable(char32_t point) {
    return u_hasBinaryProperty(static_cast<UChar32>(point), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

std::optional<char32_t> UnicodeText::nextCodePoint(std::string_view utf8, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    std::size_t length = 0;
    char32_t point = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; point = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; point = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; point = lead & 0x07; }
    if (length == 0 || at + length > utf8.size()) {
        ++at;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(utf8[at + k]);
        if ((next & 0xC0) != 0x80) {
            ++at;
            return std::nullopt;
        }
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are no UTF-8.
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
        (point >= 0xD800 && point <= 0xDFFF)) {
        ++at;
        return std::nullopt;
    }
    at += length;
    return point;
}

std::string UnicodeText::escapingControls(std::string_view utf8, std::u32string_view kept) {
    std::string out;
    out.reserve(utf8.size());
    char buffer[16];
    std::size_t at = 0;
    while (at < utf8.size()) {
        const std::size_t start = at;
        const std::optional<char32_t> point = nextCodePoint(utf8, at);
        if (!point) {
            std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(utf8[start])));
            out += buffer;
        } else if (!isControl(*point) || kept.find(*point) != std::u32string_view::npos) {
            out.append(utf8.substr(start, at - start));
        } else if (*point == U'\n') {
            out += "\\n";
        } else if (*point == U'\r') {
            out += "\\r";
        } else if (*point == U'\t') {
            out += "\\t";
        } else {
            std::snprintf(buffer, sizeof buffer, *point < 0x100 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(*point));
            out += buffer;
        }
    }
    return out;
}

}  // namespace foundation
