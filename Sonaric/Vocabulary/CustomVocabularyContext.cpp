#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Platform/Foundation/JsonReading.hpp"
#include "Platform/Foundation/RegularFile.hpp"

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace sonaric {

namespace {

std::string readWholeFile(const std::filesystem::path& file, std::uint64_t maxBytes) {
    foundation::RegularFile opened(file);
    std::string bytes;
    if (!opened.isOpen() || !opened.readAll(bytes, maxBytes)) {
        throw std::runtime_error("Cannot read the vocabulary file " + opened.problem());
    }
    return bytes;
}

bool isValidUtf8(const std::string& bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::vector<UChar32> codePoints(const std::string& text) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

bool isNewline(UChar32 c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControl(UChar32 c) {
    const auto category = u_charType(c);
    return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

/// Space separators and tab: what the simple format and the allowed set call whitespace.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

/// White space in the wide sense (newlines included).
bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c) || isNewline(c); }

bool holdsControl(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (isControl(c < 0 ? 0xFFFD : c)) return true;
    }
    return false;
}

/// `text` without its characters (grapheme clusters) that hold white space other than a lone
/// plain space; once more than `maxCodePoints` are kept, what is kept so far (a damaged file's
/// line can be megabytes long, and is skipped as too long whatever follows).
std::string withoutWhitespaceCharacters(std::string_view text, std::size_t maxCodePoints) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    it->setText(unicode);
    icu::UnicodeString kept;
    std::size_t keptCodePoints = 0;
    std::int32_t start = it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE && keptCodePoints <= maxCodePoints;
         start = end, end = it->next()) {
        const bool plainSpace = end - start == 1 && unicode.charAt(start) == 0x20;
        bool dropped = false;
        std::size_t codePoints = 0;
        for (std::int32_t i = start; i < end && !dropped; i += U16_LENGTH(unicode.char32At(i)), ++codePoints) {
            dropped = isWhitespaceOrNewline(unicode.char32At(i));
        }
        if (plainSpace || !dropped) {
            kept.append(unicode, start, end - start);
            keptCodePoints += codePoints;
        }
    }
    std::string out;
    kept.toUTF8String(out);
    return out;
}

/// The text a term keeps (sanitizeTerm's without its warnings): `text` itself, or where it holds a
/// control character, `text` without its white-space characters other than plain spaces. Of a
/// text that comes out too long for a term (tooLong), a part that is already too long.
std::string cleaned(std::string_view text) {
    return holdsControl(text) ? withoutWhitespaceCharacters(text, CustomVocabularyContext::maxTermCharacters)
                              : std::string(text);
}

std::string foldDiacritics(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
    icu::UnicodeString stripped;
    for (std::int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    std::string out;
    nfc->normalize(stripped, status).toUTF8String(out);
    return U_FAILURE(status) ? text : out;
}

std::string canonical(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    std::string out;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), status).toUTF8String(out);
    return U_FAILURE(status) ? text : out;
}

/// `text` (valid UTF-8) without the code points `strip` names at either end.
std::string_view trimmed(std::string_view text, bool (*strip)(UChar32)) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (!strip(c)) break;
        begin = next;
    }
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (!strip(c)) break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

/// Calls `line` with each line of `text` (valid UTF-8), in place. Every newline character ends a
/// line; CR LF is one.
template <class Line>
void forEachLine(std::string_view text, Line line) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (!isNewline(c)) continue;
        line(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
        if (c == 0x0D && i < length && s[i] == 0x0A) ++i;
        start = i;
    }
    if (start < length) line(text.substr(static_cast<std::size_t>(start)));
}

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

/// Terms and aliases are words and phrases; one longer than this is a damaged file, and fed to a
/// tokenizer or an edit distance it would cost time out of all proportion.
bool tooLong(std::string_view text) {
    if (text.size() <= CustomVocabularyContext::maxTermCharacters) return false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t characters = 0;
    for (std::int32_t i = 0; i < length; ++characters) {
        if (characters == CustomVocabularyContext::maxTermCharacters) return true;
        U8_FWD_1(s, i, length);
    }
    return false;
}

void keepAlias(std::string_view alias, std::vector<std::string>& kept) {
    auto clean = cleaned(alias);
    if (!clean.empty() && !tooLong(clean)) kept.push_back(std::move(clean));
}

std::optional<std::vector<std::string>> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
    if (!aliases) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& alias : *aliases) keepAlias(alias, kept);
    if (kept.empty()) return std::nullopt;
    return kept;
}

/// The warnings about the terms of one file. A file of many questionable terms is shown by its
/// first ones and a count: a line for each of millions of terms would take longer than the load
/// and flood the system log.
class TermWarnings {
public:
    explicit TermWarnings(const std::filesystem::path& file) : file_(file) {}

    void operator()(const std::string& message) {
        if (++count_ <= CustomVocabularyContext::maxTermWarnings) logger_.warning(message);
    }
    void tooLong(const std::string& term) {
        (*this)("Term '" + foundation::JsonReading::cut(term, 200) + "' is longer than " +
                std::to_string(CustomVocabularyContext::maxTermCharacters) + " characters, skipping");
    }
    /// The count of those not shown, once the file is read.
    void finish() const {
        if (count_ <= CustomVocabularyContext::maxTermWarnings) return;
        logger_.warning(std::to_string(count_ - CustomVocabularyContext::maxTermWarnings) +
                        " more warnings about terms of " + file_.string() + " not shown");
    }

private:
    const AppLogger logger_{"CustomVocabulary"};
    const std::filesystem::path& file_;
    std::size_t count_ = 0;
};

}  // namespace

std::pair<std::string, std::vector<std::string>> CustomVocabularyContext::sanitizeTerm(const std::string& text) {
    std::vector<std::string> warnings;
    std::string sanitized = text;
    if (holdsControl(text)) {
        warnings.emplace_back("contains control characters");
        sanitized = withoutWhitespaceCharacters(text, std::numeric_limits<std::size_t>::max());
    }
    if (foldDiacritics(sanitized) != canonical(sanitized)) {
        warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    }
    const auto cleanPoints = codePoints(sanitized);
    bool hasDigit = false, hasUnusual = false;
    for (UChar32 c : cleanPoints) {
        hasDigit = hasDigit || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
        const bool allowed = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0 || isBlank(c) || c == '-' || c == '\'';
        hasUnusual = hasUnusual || !allowed;
    }
    if (hasDigit) warnings.emplace_back("contains numbers");
    if (hasUnusual) warnings.emplace_back("contains unusual characters");
    return {sanitized, warnings};
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    TermWarnings warn(file);
    const nlohmann::json document = foundation::JsonReading::readFile(file, foundation::JsonLimits{maxJsonFileBytes});
    const auto invalid = [&file](const std::string& reason) {
        return foundation::JsonReadingError(foundation::JsonReadingError::Case::invalidContent, file.string(), reason);
    };
    if (!document.is_object()) throw invalid("a vocabulary must be a JSON object");
    const auto terms = document.find("terms");
    if (terms == document.end() || !terms->is_array()) throw invalid("\"terms\" must be an array of terms");
    CustomVocabularyContext context;
    context.terms.reserve(terms->size());
    try {
        if (auto v = optionalJsonFloat(document, "alpha")) context.alpha = *v;
        if (auto v = optionalJsonFloat(document, "minCtcScore")) context.minCtcScore = *v;
        if (auto v = optionalJsonFloat(document, "minSimilarity")) context.minSimilarity = *v;
        if (auto v = optionalJsonFloat(document, "minCombinedConfidence")) context.minCombinedConfidence = *v;
        if (auto v = optionalJsonInteger(document, "minTermLength")) context.minTermLength = *v;
    } catch (const std::invalid_argument& e) {
        throw invalid(e.what());
    }
    for (std::size_t index = 0; index < terms->size(); ++index) {
        CustomVocabularyTerm term;
        try {
            term = (*terms)[index].get<CustomVocabularyTerm>();
        } catch (const std::invalid_argument& e) {
            throw invalid("term " + std::to_string(index + 1) + ": " + e.what());
        }
        if (term.ctcTokenIds) {
            for (int id : *term.ctcTokenIds) {
                if (id < ContextBiasingConstants::wildcardTokenId) {
                    throw invalid("term " + std::to_string(index + 1) + ": ctcTokenIds value " + std::to_string(id) +
                                  " is not a CTC token id");
                }
            }
        }
        auto [clean, warnings] = sanitizeTerm(term.text);
        if (!warnings.empty()) warn("Term '" + foundation::JsonReading::cut(term.text, 200) + "': " + joined(warnings, ", "));
        if (clean.empty()) {
            warn("Term '" + foundation::JsonReading::cut(term.text, 200) + "' is empty after sanitization, skipping");
            continue;
        }
        if (tooLong(clean)) {
            warn.tooLong(term.text);
            continue;
        }
        context.terms.emplace_back(std::move(clean), term.weight, sanitizedAliases(term.aliases), term.tokenIds,
                                   term.ctcTokenIds);
    }
    warn.finish();
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    // Read whole (within its bound) and walked in place, line by line: what is held beyond the
    // file's bytes is the terms kept.
    const std::string text = readWholeFile(file, maxSimpleFileBytes);
    if (!isValidUtf8(text)) throw std::runtime_error("The vocabulary file " + file.string() + " is not valid UTF-8");
    CustomVocabularyContext context;
    TermWarnings warn(file);
    forEachLine(text, [&](std::string_view rawLine) {
        const std::string_view line = trimmed(rawLine, isWhitespaceOrNewline);
        if (line.empty() || line[0] == '#') return;
        const auto colon = line.find(':');
        auto clean = cleaned(colon == std::string_view::npos ? line : trimmed(line.substr(0, colon), isBlank));
        if (clean.empty()) return;
        if (tooLong(clean)) {
            warn.tooLong(clean);
            return;
        }
        std::optional<std::vector<std::string>> aliases;
        if (colon != std::string_view::npos) {
            std::vector<std::string> kept;
            for (std::size_t start = colon + 1;;) {
                const auto comma = line.find(',', start);
                const auto piece = trimmed(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), isBlank);
                if (!piece.empty()) keepAlias(piece, kept);
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
            if (!kept.empty()) aliases = std::move(kept);
        }
        context.terms.emplace_back(std::move(clean), 10.0f, std::move(aliases));
    });
    warn.finish();
    return context;
}

void CustomVocabularyContext::checkCtcTokenIds(std::size_t ctcVocabularySize, const std::string& source) const {
    for (const auto& term : terms) {
        if (!term.ctcTokenIds) continue;
        for (int id : *term.ctcTokenIds) {
            if (id == ContextBiasingConstants::wildcardTokenId) continue;
            if (id < 0 || static_cast<std::size_t>(id) >= ctcVocabularySize) {
                throw std::invalid_argument(source + ": term '" + foundation::JsonReading::cut(term.text, 64) + "' has ctcTokenIds value " +
                                            std::to_string(id) + ", outside the CTC vocabulary of " +
                                            std::to_string(ctcVocabularySize) + " tokens");
            }
        }
    }
}

std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                       CtcModelVariant variant) {
    const auto folder = CtcModels::download(std::nullopt, variant);
    auto models = CtcModels::load(folder, variant);
    const auto vocabulary = loadFromSimpleFormat(std::filesystem::path(path));
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(variant));
    CustomVocabularyContext context;
    for (const auto& term : vocabulary.terms) {
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        context.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids));
    }
    return {std::move(context), std::move(models)};
}

}  // namespace sonaric
