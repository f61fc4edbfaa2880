#pragma once

#include "Platform/Tokenizers/PieceVocabulary.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace sonaric {

/// Turns the token ids of the end-of-utterance recogniser into text, from its "vocab.json": a
/// JSON object mapping token ids written in decimal to word pieces, where "▁" (U+2581) marks
/// the start of a word. It does not encode text.
class Tokenizer {
public:
    /// Throws foundation::JsonReadingError naming the file for one that cannot be read, is larger
    /// than JsonLimits allow (refused before it is read) or is not JSON, and std::runtime_error
    /// when the top level is not an object of text values.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    /// The pieces of the known ids joined, "▁" turned into spaces, spaces and tabs trimmed
    /// from both ends; unknown ids are skipped.
    std::string decode(const std::vector<int>& ids) const;

    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    const tokenizers::PieceVocabulary::Pieces& idToToken() const { return pieces_.pieces(); }

private:
    std::map<std::string, std::string> vocab_;
    tokenizers::PieceVocabulary pieces_;
};

}  // namespace sonaric
