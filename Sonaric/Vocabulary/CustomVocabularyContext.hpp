#pragma once

#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyTerm.hpp"
#include "Platform/Foundation/JsonReading.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonaric {

/// A loaded custom vocabulary with its tuning values.
struct CustomVocabularyContext {
    /// In file order, duplicates kept.
    std::vector<CustomVocabularyTerm> terms;
    float alpha = ContextBiasingConstants::defaultAlpha;
    float minCtcScore = ContextBiasingConstants::defaultMinVocabCtcScore;
    float minSimilarity = ContextBiasingConstants::defaultMinSimilarity;
    float minCombinedConfidence = ContextBiasingConstants::defaultMinCombinedConfidence;
    /// Terms with fewer characters are skipped by keyword spotting and rescoring.
    int minTermLength = 3;

    /// Longest term or alias, in characters (code points), that a loader keeps; longer ones are
    /// skipped with a warning.
    static constexpr std::size_t maxTermCharacters = 256;
    /// Largest vocabulary file a loader reads, in bytes; a larger one is refused before it is
    /// read. The JSON form has the limit of every JSON file from outside (JsonLimits). The simple
    /// form writes a term in about a quarter of the bytes (no keys, quotes, braces or commas
    /// between terms), so a quarter of that limit lets it name as many terms, and ask as much
    /// memory for them, as the JSON form at its limit. Either is far above a real vocabulary:
    /// 100,000 terms fit in a few megabytes.
    static constexpr std::uint64_t maxJsonFileBytes = foundation::JsonLimits{}.maxBytes;
    static constexpr std::uint64_t maxSimpleFileBytes = maxJsonFileBytes / 4;
    /// Warnings about terms one load logs one by one; the rest are counted in one more line.
    static constexpr std::size_t maxTermWarnings = 100;

    /// A JSON vocabulary: {"terms": [{"text": ..., "weight"?, "aliases"?, "tokenIds"?,
    /// "ctcTokenIds"?}], "alpha"?, "minCtcScore"?, "minSimilarity"?, "minCombinedConfidence"?,
    /// "minTermLength"?}; an optional key that is null counts as absent. Throws
    /// foundation::JsonReadingError naming the file for an unreadable file, one larger than
    /// maxJsonFileBytes, malformed JSON, a
    /// missing key, a value of the wrong type (a fraction where an integer belongs, a number
    /// beyond single precision) and a ctcTokenIds value below -1. Questionable terms are logged
    /// as warnings (the first maxTermWarnings, then a count of the rest) and kept in their
    /// sanitised form.
    static CustomVocabularyContext load(const std::filesystem::path& file);

    /// One term per line, "term: alias, alias"; "#" starts a comment line. Every term gets
    /// weight 10; a term longer than maxTermCharacters is skipped with a warning (logged as by
    /// load()). Throws std::runtime_error for an unreadable file, one larger than
    /// maxSimpleFileBytes or one that is not UTF-8.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& file);

    /// The simple text vocabulary at `path` with each term's CTC token ids, and the variant's CTC
    /// models (fetched into the model store when missing). Terms the CTC tokenizer encodes to
    /// nothing are dropped. Throws the errors of the models, the file and the tokenizer.
    static std::pair<CustomVocabularyContext, CtcModels> loadWithCtcTokens(const std::string& path, CtcModelVariant variant);

    /// Throws std::invalid_argument, naming `source`, the term and the value, when a term's
    /// ctcTokenIds hold an id outside a CTC vocabulary of that many tokens (the wildcard -1 aside):
    /// such a term could never be found.
    void checkCtcTokenIds(std::size_t ctcVocabularySize, const std::string& source) const;

    /// The sanitised text (whitespace other than plain spaces removed when the text holds control
    /// characters) and the warnings it draws, in check order.
    static std::pair<std::string, std::vector<std::string>> sanitizeTerm(const std::string& text);
};

}  // namespace sonaric
