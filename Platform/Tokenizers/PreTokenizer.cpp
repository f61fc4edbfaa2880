#include "Platform/Tokenizers/PreTokenizer.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "Platform/Tokenizers/TokenizerError.hpp"

namespace tokenizers {
namespace {

// The split pattern of GPT-2-style byte-level tokenizers, used when ByteLevel splits by itself.
constexpr const char* byteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// ICU's \s leaves out U+000B and U+0085, which the patterns' own engine counts as white space;
// the Unicode White_Space property is what they mean.
std::string withUnicodeWhiteSpace(const std::string& pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == 's') out += "\\p{White_Space}";
            else if (next == 'S') out += "\\P{White_Space}";
            else {
                out += pattern[i];
                out += next;
            }
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// Patterns come from the tokenizer file, and a pattern that backtracks catastrophically (such as
// `(a+)+$`) takes time doubling with every character. ICU's limits end such a match: the time
// limit is in steps of its engine, each on the order of a millisecond; the backtracking stack is
// bounded in bytes.
constexpr int32_t matchTimeLimit = 500;
constexpr int32_t matchStackLimit = 8 << 20;

// A pattern in an error: a file may hold a huge one.
std::string patternExcerpt(const std::string& source) {
    return source.size() <= 80 ? source : source.substr(0, 80) + "...";
}

}  // namespace

struct PreTokenizer::Impl {
    const icu::Normalizer2* normalizer = nullptr;
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
    std::vector<std::string> sources;  ///< the text of each pattern, for errors
    bool addPrefixSpace = false;

    void addPattern(const std::string& source) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
            icu::UnicodeString::fromUTF8(withUnicodeWhiteSpace(source)), 0, parseError, status));
        if (U_FAILURE(status) || !pattern) {
            throw TokenizerError(TokenizerError::Kind::invalidFile,
                                 "split pattern does not compile (" + std::string(u_errorName(status)) + "): " +
                                     patternExcerpt(source));
        }
        patterns.push_back(std::move(pattern));
        sources.push_back(source);
    }

    void addStep(const nlohmann::json& step) {
        const std::string type = step.value("type", "");
        if (type == "Sequence") {
            for (const auto& inner : step.at("pretokenizers")) addStep(inner);
        } else if (type == "Split") {
            const auto& pattern = step.at("pattern");
            if (!pattern.contains("Regex") || step.value("invert", false) || step.value("behavior", "") != "Isolated") {
                throw TokenizerError(TokenizerError::Kind::unsupported,
                                     "Split pre-tokenizer other than an isolated regular expression");
            }
            addPattern(pattern.at("Regex").get<std::string>());
        } else if (type == "ByteLevel") {
            addPrefixSpace = step.value("add_prefix_space", false);
            if (step.value("use_regex", true)) addPattern(byteLevelPattern);
        } else {
            throw TokenizerError(TokenizerError::Kind::unsupported, "pre-tokenizer type \"" + type + "\"");
        }
    }

    void splitWith(std::size_t index, const icu::UnicodeString& text, std::vector<icu::UnicodeString>& out) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> matcher(patterns[index]->matcher(text, status));
        matcher->setTimeLimit(matchTimeLimit, status);
        matcher->setStackLimit(matchStackLimit, status);
        if (U_FAILURE(status)) throw TokenizerError(TokenizerError::Kind::invalidFile, "split pattern cannot run");
        int32_t last = 0;
        while (matcher->find(status) && U_SUCCESS(status)) {
            const int32_t start = matcher->start(status);
            const int32_t end = matcher->end(status);
            if (end == start) continue;  // an empty match splits nothing
            if (start > last) out.emplace_back(text, last, start - last);
            out.emplace_back(text, start, end - start);
            last = end;
        }
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) {
            throw TokenizerError(TokenizerError::Kind::invalidFile,
                                 "split pattern " + patternExcerpt(sources[index]) +
                                     (status == U_REGEX_TIME_OUT ? " takes too long" : " needs too much memory") +
                                     " on a text of " + std::to_string(text.length()) + " characters");
        }
        if (U_FAILURE(status)) {
            throw TokenizerError(TokenizerError::Kind::invalidFile, "split pattern " + patternExcerpt(sources[index]) +
                                                                        " failed (" + u_errorName(status) + ")");
        }
        if (last < text.length()) out.emplace_back(text, last);
    }
};

PreTokenizer::PreTokenizer(const nlohmann::json& normalizer, const nlohmann::json& preTokenizer)
    : impl_(std::make_unique<Impl>()) {
    if (!normalizer.is_null()) {
        const std::string type = normalizer.value("type", "");
        if (type != "NFC") throw TokenizerError(TokenizerError::Kind::unsupported, "normalizer type \"" + type + "\"");
        UErrorCode status = U_ZERO_ERROR;
        impl_->normalizer = icu::Normalizer2::getNFCInstance(status);
        if (U_FAILURE(status)) throw TokenizerError(TokenizerError::Kind::unsupported, "NFC data is not available");
    }
    if (!preTokenizer.is_null()) impl_->addStep(preTokenizer);
}

PreTokenizer::~PreTokenizer() = default;

std::vector<std::string> PreTokenizer::split(const std::string& text) const {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
    if (impl_->normalizer) {
        UErrorCode status = U_ZERO_ERROR;
        unicode = impl_->normalizer->normalize(unicode, status);
        if (U_FAILURE(status)) throw TokenizerError(TokenizerError::Kind::invalidFile, "text cannot be normalised");
    }
    if (impl_->addPrefixSpace && !unicode.isEmpty() && unicode.charAt(0) != u' ') unicode.insert(0, u' ');

    std::vector<icu::UnicodeString> pieces{unicode};
    for (std::size_t index = 0; index < impl_->patterns.size(); ++index) {
        std::vector<icu::UnicodeString> next;
        for (const auto& piece : pieces) impl_->splitWith(index, piece, next);
        pieces = std::move(next);
    }
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& piece : pieces) {
        std::string utf8;
        piece.toUTF8String(utf8);
        if (!utf8.empty()) out.push_back(std::move(utf8));
    }
    return out;
}

}  // namespace tokenizers
