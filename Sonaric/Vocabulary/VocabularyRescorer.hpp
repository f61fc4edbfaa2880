#pragma once

#include "Sonaric/ASR/TokenTiming.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Vocabulary/BKTree.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcTokenizer.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace sonaric {

/// Removes one leading word-start marker (U+2581) or space.
std::string stripWordBoundaryPrefix(const std::string& text);

/// Corrects a finished transcript towards a custom vocabulary: where a term resembles recognised
/// words, the term's CTC tokens and the words' CTC tokens are scored over the same frames, and the
/// words give way when the boosted term scores higher.
struct VocabularyRescorer {
    struct Config {
        bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
        int referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;

        static Config makeDefault() { return {}; }
        /// Longer terms get a larger boost: b × (1 + 0.3 log2(n / reference)) beyond the reference.
        float adaptiveCbw(float baseCbw, int tokenCount) const;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        bool operator==(const WordTiming&) const = default;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<int> vocabTokens;
        float similarity = 0;
        int spanLength = 1;
        std::vector<int> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct NormalizedForm {
        std::string normalized;
        int wordCount = 0;
        bool operator==(const NormalizedForm&) const = default;
    };

    struct CandidateMatch {
        CustomVocabularyTerm term;
        float similarity = 0;
        int spanLength = 1;
    };

    AppLogger logger{"VocabularyRescorer"};
    std::shared_ptr<const CtcKeywordSpotter> spotter;
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer;
    bool debugMode = false;
    bool useBKTree = ContextBiasingConstants::useBkTree;
    std::optional<BKTree> bkTree;
    int bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
    Config config;

    /// A rescorer with the term-centric search over the CTC tokenizer of `ctcModelDirectory`
    /// (default: CtcTokenizer::defaultModelDirectory()). Throws the tokenizer's errors
    /// (CtcTokenizer::Error), also when there is no default folder; no rescorer is made then.
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                                     Config config, const std::optional<std::filesystem::path>& ctcModelDirectory);
    /// The same over a tokenizer already loaded; it is shared between copies.
    static VocabularyRescorer create(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                                     Config config, std::shared_ptr<const CtcTokenizer> tokenizer);

    /// Word-centric when useBKTree, term-centric otherwise. Never throws for any input.
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreTermCentric(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWordCentric(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                     const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;

    std::vector<CandidateMatch> findCandidateMatches(const std::string& word, const std::vector<std::string>& nextWords,
                                                     float minSimilarity) const;

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    static std::string normalizeForMatching(const std::string& text);
    static float stringSimilarity(const std::string& a, const std::string& b);
    /// stringSimilarity(a, b) when it is at least `floor`, otherwise some value below `floor`:
    /// every rescoring decision compares a similarity with a threshold of at least the floor,
    /// and skipping the exact value of hopeless pairs keeps large vocabularies fast.
    static float similarityAtLeast(const std::string& a, const std::string& b, float floor);
    static bool isStopword(const std::string& word);
    static float lengthAdjustedThreshold(const std::string& word, const std::string& term, float similarity, float base);
    static std::string matchLeadingCase(const std::string& word, const std::string& term);

    std::unordered_set<std::string> normalizedVocabularyForms() const;
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    CTCMatchResult compareCtcScores(const CTCMatchCandidate& candidate, const std::vector<std::vector<float>>& logProbs,
                                    double frameDuration, float cbw, double marginSeconds) const;
    RescoreOutput applyPendingReplacements(std::vector<PendingReplacement> pending, std::vector<WordTiming>& words,
                                           std::set<int>& usedIndices, std::vector<RescoringResult>& replacements) const;
};

}  // namespace sonaric
