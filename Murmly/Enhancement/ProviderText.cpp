#include "Murmly/Enhancement/ProviderText.hpp"

#include "Murmly/Core/MurmlyError.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

#include <QChar>
#include <QList>
#include <QString>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace murmly::providertext {
namespace {

using foundation::UnicodeText;

constexpr char32_t escape = 0x1B;
constexpr char32_t bell = 0x07;
constexpr char32_t nextLine = 0x85;  // NEL, a line break of its own
// The C1 forms of the introducers and of the string terminator.
constexpr char32_t c1Csi = 0x9B, c1Osc = 0x9D, c1Dcs = 0x90, c1Sos = 0x98, c1Pm = 0x9E, c1Apc = 0x9F, c1St = 0x9C;

constexpr char32_t lineSeparator = 0x2028, paragraphSeparator = 0x2029;  // line breaks in a text window only
/// A symbol drawn as empty space that is not default-ignorable (the Hangul fillers are).
constexpr char32_t blankBraillePattern = 0x2800;

bool isC1StringIntroducer(char32_t point) {
    return point == c1Osc || point == c1Dcs || point == c1Sos || point == c1Pm || point == c1Apc;
}

/// Where a control sequence's parameters, intermediates and final byte end, from `at` (just after
/// "ESC [" or its C1 form), or nothing when no final byte comes.
std::optional<std::size_t> endOfCsi(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] >= 0x30 && text[at] <= 0x3F) ++at;
    while (at < text.size() && text[at] >= 0x20 && text[at] <= 0x2F) ++at;
    if (at < text.size() && text[at] >= 0x40 && text[at] <= 0x7E) return at + 1;
    return std::nullopt;
}

/// Finds where escape sequences end. A command string (OSC, DCS, SOS, PM, APC) runs to BEL, ST
/// or ESC, the same terminators for every string: once a scan from a byte has reached the end of
/// the text without one, no string after that byte ends either, and later introducers are dropped
/// without another scan (scanning the rest again for each would make the time quadratic in the
/// text).
class SequenceEnds {
public:
    explicit SequenceEnds(std::string_view text) : text_(text) {}

    /// The end of the escape sequence whose introducer `point` ends at `at`.
    std::size_t after(std::size_t at, char32_t point) {
        if (point == c1Csi) return endOfCsi(text_, at).value_or(at);
        if (isC1StringIntroducer(point)) return endOfString(at).value_or(at);
        // ESC: the byte after it says what follows.
        if (at >= text_.size()) return at;
        const char kind = text_[at];
        if (kind == '[') return endOfCsi(text_, at + 1).value_or(at + 1);
        if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            return endOfString(at + 1).value_or(at + 1);
        }
        if (kind >= 0x20 && kind <= 0x2F) {  // intermediates, then a final byte ("ESC ( B")
            std::size_t end = at;
            while (end < text_.size() && text_[end] >= 0x20 && text_[end] <= 0x2F) ++end;
            return end < text_.size() && text_[end] >= 0x30 && text_[end] <= 0x7E ? end + 1 : at;
        }
        if (kind >= 0x30 && kind <= 0x7E) return at + 1;  // "ESC c", "ESC 7", "ESC ="
        return at;
    }

private:
    /// Where a command string ends, from `at` (just after its introducer): after BEL or ST
    /// ("ESC \" or its C1 form), or before an ESC that starts anything else, which ends the
    /// string as it does in a terminal. Nothing when the text ends first.
    std::optional<std::size_t> endOfString(std::size_t at) {
        if (at >= stringsNeverEndFrom_) return std::nullopt;
        const std::size_t from = at;
        while (at < text_.size()) {
            const std::size_t start = at;
            const std::optional<char32_t> point = UnicodeText::nextCodePoint(text_, at);
            if (point == bell || point == c1St) return at;
            if (point == escape) return at < text_.size() && text_[at] == '\\' ? at + 1 : start;
        }
        stringsNeverEndFrom_ = from;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t stringsNeverEndFrom_ = std::string_view::npos;
};

bool isIntroducer(char32_t point) {
    return point == escape || point == c1Csi || isC1StringIntroducer(point);
}

/// Whether a code point may stand between two characters of a secret that is looked for: one that
/// printableText drops, or turns into a line break, or keeps as a line feed or tab, and one that
/// is drawn as nothing (a zero-width space, a soft hyphen, a joiner). Either way the secret would
/// still be read whole (a one-line field joins what a line break parts).
bool maySplit(char32_t point) {
    return UnicodeText::isControl(point) || point == lineSeparator || point == paragraphSeparator ||
           UnicodeText::isDefaultIgnorable(point);
}

/// A byte range of a text.
struct Span {
    std::size_t start, end;
};

/// Finds a secret in a text as the text would be read once printableText has dropped and joined
/// what it does: the secret's characters with, between any two of them, what maySplit allows and
/// whole escape sequences. An introducer inside the secret may also stand alone, as one that takes
/// the next character as its sequence does (ESC and a key's "-a").
///
/// A part of the secret followed by escape strings that each run to the next would have every
/// later start read to the end of the text again: the work is bounded by a few steps per byte of
/// the text, and where it runs out the rest of the text, from the start being read, counts as the
/// secret. Only a text made to hide the key comes near the bound.
class SecretFinder {
public:
    SecretFinder(std::string_view text, std::string_view secret)
        : text_(text), secret_(secret), sequences_(text), stepsLeft_(2 * text.size() + 65536) {
        std::size_t at = 0;
        while (at < secret.size()) {
            const std::optional<char32_t> point = UnicodeText::nextCodePoint(secret, at);
            if (point && (maySplit(*point) || isIntroducer(*point))) secretMaySplit_ = true;
        }
    }

    /// Every occurrence, from the first on, each as short as it can be, none overlapping.
    std::vector<Span> occurrences() {
        std::vector<Span> found;
        for (std::size_t at = text_.find(secret_.front()); at != std::string_view::npos;) {
            const std::optional<std::size_t> end = endFrom(at);
            if (!end) {
                at = text_.find(secret_.front(), at + 1);
                continue;
            }
            found.push_back({at, *end});
            at = text_.find(secret_.front(), *end);
        }
        return found;
    }

private:
    /// Where the secret that starts at byte `at` ends, or nothing when it does not start there.
    std::optional<std::size_t> endFrom(std::size_t at) {
        // The plain secret, or a text that parts from it at a character nothing may be read
        // across, needs no search (unless the secret holds such characters itself).
        std::size_t matched = 0;
        const std::size_t plain = std::min(secret_.size(), text_.size() - at);
        while (matched < plain && text_[at + matched] == secret_[matched]) ++matched;
        if (matched == secret_.size()) return at + matched;
        if (!secretMaySplit_) {
            std::size_t next = at + matched;
            if (next >= text_.size()) return std::nullopt;
            const std::optional<char32_t> point = UnicodeText::nextCodePoint(text_, next);
            if (!point || !(maySplit(*point) || isIntroducer(*point))) return std::nullopt;
        }
        return search(at);
    }

    /// Every way of reading the secret from `at`, the one that ends first. A state is a byte of the
    /// text and how much of the secret was read up to it; each is visited once, and every step
    /// moves forward, so the first whole secret taken from the ordered set ends first.
    std::optional<std::size_t> search(std::size_t at) {
        std::set<std::pair<std::size_t, std::size_t>> pending{{at, 0}};
        while (!pending.empty()) {
            if (stepsLeft_ == 0) return text_.size();
            --stepsLeft_;
            const auto [position, matched] = *pending.begin();
            pending.erase(pending.begin());
            if (matched == secret_.size()) return position;
            if (position >= text_.size()) continue;
            if (text_[position] == secret_[matched]) pending.emplace(position + 1, matched + 1);
            // Only between two characters of the secret, never inside one.
            const bool between = matched > 0 && (static_cast<unsigned char>(secret_[matched]) & 0xC0) != 0x80;
            if (!between) continue;
            std::size_t next = position;
            const std::optional<char32_t> point = UnicodeText::nextCodePoint(text_, next);
            if (!point) continue;
            if (maySplit(*point)) pending.emplace(next, matched);
            if (isIntroducer(*point)) {
                const std::size_t end = sequences_.after(next, *point);
                if (end > next) pending.emplace(end, matched);
            }
        }
        return std::nullopt;
    }

    std::string_view text_;
    std::string_view secret_;
    SequenceEnds sequences_;
    std::size_t stepsLeft_;
    bool secretMaySplit_ = false;
};

/// Where `secret` is in `text` (SecretFinder); nothing for a secret too short to be told apart
/// from ordinary text.
std::vector<Span> occurrences(std::string_view text, std::string_view secret) {
    if (secret.size() < 8) return {};
    return SecretFinder(text, secret).occurrences();
}

constexpr std::string_view secretReplacement = "[API key]";

/// printableText with each of `hidden` (in order, none overlapping) replaced by
/// secretReplacement. An escape sequence that would run into one of them ends where it starts,
/// so that an introducer before a secret takes no character of the replacement.
std::string printable(std::string_view text, const std::vector<Span>& hidden) {
    std::string out;
    out.reserve(text.size());
    SequenceEnds sequences(text);
    auto next = hidden.begin();
    std::size_t at = 0;
    while (at < text.size()) {
        if (next != hidden.end() && at >= next->start) {
            out += secretReplacement;
            at = next++->end;
            continue;
        }
        const std::size_t start = at;
        const std::optional<char32_t> point = UnicodeText::nextCodePoint(text, at);
        if (!point) {
            out += "\xEF\xBF\xBD";
        } else if (isIntroducer(*point)) {
            at = sequences.after(at, *point);
            if (next != hidden.end()) at = std::min(at, next->start);
        } else if (*point == U'\r') {
            // A CR of CR LF goes with its line feed; a lone one still parts two lines.
            if (at == text.size() || text[at] != '\n') out += '\n';
        } else if (*point == U'\v' || *point == U'\f' || *point == nextLine || *point == lineSeparator ||
                   *point == paragraphSeparator) {
            out += '\n';
        } else if (*point == U'\t' || *point == U'\n' || !UnicodeText::isControl(*point)) {
            out.append(text.substr(start, at - start));
        }
    }
    return out;
}

}  // namespace

std::string trimmed(std::string_view text) {
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return value.trimmed().toStdString();
}

bool isBlank(std::string_view text) {
    const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const char32_t point : value.toUcs4()) {
        // Default-ignorable code points are drawn as nothing, the ones not assigned yet included.
        if (QChar::isSpace(point) || point == blankBraillePattern || UnicodeText::isDefaultIgnorable(point)) continue;
        const QChar::Category category = QChar::category(point);
        // Other format characters show nothing on their own either; nonspacing marks (accents)
        // show nothing without a character to sit on.
        if (category != QChar::Other_Format && category != QChar::Mark_NonSpacing) return false;
    }
    return true;
}

std::string printableText(std::string_view text) { return printable(text, {}); }

std::string printableAnswer(std::string_view answer, std::string_view secret) {
    std::string printed = printable(answer, occurrences(answer, secret));
    return printed == answer ? printed : trimmed(printed);
}

bool isValidUtf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!UnicodeText::nextCodePoint(bytes, at)) return false;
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
    const std::vector<Span> found = occurrences(text, secret);
    if (found.empty()) return text;
    std::string kept;
    std::size_t copied = 0;
    for (const Span& span : found) {
        kept.append(text, copied, span.start - copied).append(secretReplacement);
        copied = span.end;
    }
    return kept.append(text, copied);
}

std::string keyAsRead(std::string_view storedKey) { return trimmed(storedKey); }

MurmlyError statusError(std::string_view vendor, long status, const std::string& body, std::string_view key) {
    const std::string lead = std::string(vendor) + " API error (" + std::to_string(status) + "): ";
    if (!isValidUtf8(body)) return MurmlyError::llmEnhancementFailed(lead + "Unknown error");
    // Line feeds and tabs lay out a JSON or text body; any other control is shown, not obeyed.
    const std::string whole = UnicodeText::escapingControls(redacted(body, key), U"\n\t");
    std::size_t cut = 0, characters = 0;
    while (cut < whole.size() && characters < quotedBodyCharacters) {
        UnicodeText::nextCodePoint(whole, cut);
        ++characters;
    }
    if (cut == whole.size()) return MurmlyError::llmEnhancementFailed(lead + whole);
    for (std::size_t at = cut; at < whole.size(); ++characters) UnicodeText::nextCodePoint(whole, at);
    return MurmlyError::llmEnhancementFailed(lead + whole.substr(0, cut) + "\u2026 (" + std::to_string(characters) +
                                             " characters in all)")
        .withFullDetail(lead + whole);
}

}  // namespace murmly::providertext
