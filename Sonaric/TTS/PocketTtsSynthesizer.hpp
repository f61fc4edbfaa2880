#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Sonaric/TTS/SentencePieceTokenizer.hpp"

namespace sonaric {

/// Text to 24 kHz speech with the flow-matching synthesis models.
class PocketTtsSynthesizer {
public:
    PocketTtsSynthesizer() = delete;

    // Text preparation: chunks of at most `maxTokens` tokens, cut at sentence ends, then clause
    // separators, then between words, and packed back together while they fit.
    static std::vector<std::string> chunkText(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitIntoSentences(const std::string& text);
    static std::vector<std::string> splitIntoClauses(const std::string& text);
    static std::vector<std::string> splitSentence(const std::string& sentence, const SentencePieceTokenizer& tokenizer, int maxTokens);
    static std::vector<std::string> splitByWords(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens);
    /// The chunk as it is spoken, and the frames to allow after end of speech (3 for short texts, 1).
    static std::pair<std::string, int> normalizeText(const std::string& text);
    /// The frame budget of a chunk: (words + 2) × 12.5, truncated.
    static int estimateMaxFrames(const std::string& chunk);
    /// The lower-case words after which a period does not end a sentence.
    static const std::vector<std::string>& abbreviations();
};

}  // namespace sonaric
