#include "Platform/Foundation/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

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

}  // namespace foundation
