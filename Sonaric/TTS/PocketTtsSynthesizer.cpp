#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Platform/Foundation/UnicodeText.hpp"
#include "Sonaric/TTS/PocketTtsConstants.hpp"

namespace sonaric {

namespace {

using Characters = std::vector<std::string>;

UChar32 firstScalar(const std::string& character) {
    if (character.empty()) return 0;
    std::int32_t i = 0;
    UChar32 scalar = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(character.data()), i, static_cast<std::int32_t>(character.size()), scalar);
    return scalar;
}

bool isWhitespace(const std::string& character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_WHITE_SPACE); }

// Spaces, tabs and the other space separators; not line breaks.
bool isHorizontalWhitespace(const std::string& character) {
    const UChar32 c = firstScalar(character);
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isDigit(const std::string& character) {
    return u_getIntPropertyValue(firstScalar(character), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isUppercase(const std::string& character) { return u_hasBinaryProperty(firstScalar(character), UCHAR_UPPERCASE); }

bool isLetter(const std::string& character) { return (U_GET_GC_MASK(firstScalar(character)) & U_GC_L_MASK) != 0; }

template <typename Predicate>
std::string trimmed(const Characters& characters, Predicate isBlank) {
    std::size_t begin = 0;
    std::size_t end = characters.size();
    while (begin < end && isBlank(characters[begin])) ++begin;
    while (end > begin && isBlank(characters[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += characters[i];
    return out;
}

std::string trimmedAll(const std::string& text) { return trimmed(foundation::UnicodeText::characters(text), isWhitespace); }
std::string trimmedHorizontal(const Characters& characters) { return trimmed(characters, isHorizontalWhitespace); }

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        if (space > start) out.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
}

int tokenCount(const std::string& text, const SentencePieceTokenizer& tokenizer) {
    return text.empty() ? 0 : static_cast<int>(tokenizer.encode(text).size());
}

bool contains(const std::vector<std::string>& set, const std::string& word) { return std::find(set.begin(), set.end(), word) != set.end(); }

std::string lowercased(const std::string& text) {
    std::string out;
    icu::UnicodeString::fromUTF8(text).toLower().toUTF8String(out);
    return out;
}

// Emits `current` trimmed of horizontal white space when something is left, and empties it.
void flush(Characters& current, std::vector<std::string>& out) {
    std::string piece = trimmedHorizontal(current);
    if (!piece.empty()) out.push_back(std::move(piece));
    current.clear();
}

}  // namespace

const std::vector<std::string>& PocketTtsSynthesizer::abbreviations() {
    static const std::vector<std::string> words = {"dr",  "mr",   "mrs",  "ms",     "prof", "sr",  "jr",  "st",  "vs",
                                                   "etc", "inc",  "ltd",  "co",     "corp", "dept", "univ", "govt", "approx",
                                                   "avg", "est",  "gen",  "gov",    "hon",  "sgt", "cpl", "pvt", "capt",
                                                   "lt",  "col",  "maj",  "cmdr",   "adm",  "rev", "sen", "rep"};
    return words;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoSentences(const std::string& text) {
    const Characters characters = foundation::UnicodeText::characters(text);
    std::vector<std::string> sentences;
    Characters current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        current.push_back(character);
        bool ends = character == "!" || character == "?";
        if (character == ".") {
            Characters withoutPeriod = current;
            withoutPeriod.pop_back();
            const std::vector<std::string> pieces = words(trimmedHorizontal(withoutPeriod));
            const std::string word = pieces.empty() ? trimmedHorizontal(withoutPeriod) : pieces.back();
            const Characters wordCharacters = foundation::UnicodeText::characters(word);
            const bool abbreviation = contains(abbreviations(), lowercased(word));
            const bool initial = wordCharacters.size() == 1 && isUppercase(wordCharacters[0]);
            const bool decimal = i + 1 < characters.size() && isDigit(characters[i + 1]);
            ends = !abbreviation && !initial && !decimal;
        }
        if (ends) flush(current, sentences);
    }
    flush(current, sentences);
    return sentences;
}

std::vector<std::string> PocketTtsSynthesizer::splitIntoClauses(const std::string& text) {
    const Characters characters = foundation::UnicodeText::characters(text);
    std::vector<std::string> clauses;
    Characters current;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& character = characters[i];
        current.push_back(character);
        if (character != "," && character != ";" && character != ":") continue;
        const bool thousands = character == "," && i > 0 && i + 1 < characters.size() && isDigit(characters[i - 1]) && isDigit(characters[i + 1]);
        if (!thousands) flush(current, clauses);
    }
    flush(current, clauses);
    return clauses;
}

std::vector<std::string> PocketTtsSynthesizer::splitByWords(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::vector<std::string> all = words(text);
    if (all.size() < 2) return {text};
    std::vector<std::string> out;
    std::vector<std::string> group;
    for (const auto& word : all) {
        std::vector<std::string> candidate = group;
        candidate.push_back(word);
        if (tokenCount(joined(candidate), tokenizer) > maxTokens && !group.empty()) {
            out.push_back(joined(group));
            group = {word};
        } else {
            group.push_back(word);
        }
    }
    if (!group.empty()) out.push_back(joined(group));
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::splitSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer,
                                                             int maxTokens) {
    std::vector<std::string> out;
    std::string current;
    for (const auto& clause : splitIntoClauses(sentence)) {
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) out.push_back(current);
            if (tokenCount(clause, tokenizer) > maxTokens) {
                for (auto& piece : splitByWords(clause, tokenizer, maxTokens)) out.push_back(std::move(piece));
                current.clear();
            } else {
                current = clause;
            }
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) out.push_back(current);
    if (out.empty()) out.push_back(sentence);
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
    const std::string t = trimmedAll(text);
    if (tokenCount(t, tokenizer) <= maxTokens) return {t};
    std::vector<std::string> pieces;
    for (const auto& sentence : splitIntoSentences(t)) {
        if (tokenCount(sentence, tokenizer) <= maxTokens) {
            pieces.push_back(sentence);
        } else {
            for (auto& piece : splitSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
        }
    }
    std::vector<std::string> chunks;
    std::string current;
    for (const auto& piece : pieces) {
        const std::string candidate = current.empty() ? piece : current + " " + piece;
        if (tokenCount(candidate, tokenizer) > maxTokens) {
            if (!current.empty()) chunks.push_back(current);
            current = piece;
        } else {
            current = candidate;
        }
    }
    if (!current.empty()) chunks.push_back(current);
    if (chunks.empty()) chunks.push_back(t);
    return chunks;
}

std::pair<std::string, int> PocketTtsSynthesizer::normalizeText(const std::string& text) {
    // Trim, then collapse every run of white space (line breaks included) into one space.
    Characters collapsed;
    for (const auto& character : foundation::UnicodeText::characters(trimmedAll(text))) {
        if (isWhitespace(character)) {
            if (collapsed.empty() || collapsed.back() != " ") collapsed.push_back(" ");
        } else {
            collapsed.push_back(character);
        }
    }
    while (!collapsed.empty() && (collapsed.back() == "," || collapsed.back() == ";" || collapsed.back() == ":")) collapsed.pop_back();
    Characters characters = foundation::UnicodeText::characters(trimmedHorizontal(collapsed));
    if (!characters.empty() && isLetter(characters[0])) {
        std::string upper;
        icu::UnicodeString::fromUTF8(characters[0]).toUpper().toUTF8String(upper);
        characters[0] = upper;
    }
    std::string result;
    for (const auto& character : characters) result += character;
    if (!characters.empty() && characters.back() != "." && characters.back() != "!" && characters.back() != "?") result += ".";
    if (static_cast<int>(words(result).size()) >= PocketTtsConstants::shortTextWordThreshold) {
        return {result, PocketTtsConstants::longTextExtraFrames};
    }
    return {"        " + result, PocketTtsConstants::shortTextPadFrames};
}

int PocketTtsSynthesizer::estimateMaxFrames(const std::string& chunk) {
    return static_cast<int>((static_cast<double>(words(chunk).size()) + 2.0) * 12.5);
}

}  // namespace sonaric
