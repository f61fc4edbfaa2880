#pragma once

#include "Sonaric/ASR/TokenTiming.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// What the recogniser needs of custom-vocabulary boosting: keyword spotting over the CTC
/// models and rescoring of a transcript towards the vocabulary's terms. The boosting
/// components implement it; `AsrManager::configureVocabularyBoosting` installs one, and every
/// single-pass or in-memory chunked result is then passed through
/// `AsrManager::applyVocabularyRescoring`.
class VocabularyBoosting {
public:
    struct SpotResult {
        /// Per CTC frame, the log-probabilities of the CTC vocabulary; empty: nothing to rescore.
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
    };

    struct Replacement {
        std::string originalWord;
        std::optional<std::string> replacementWord;
        bool shouldReplace = false;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<Replacement> replacements;
        bool wasModified = false;
    };

    virtual ~VocabularyBoosting() = default;

    /// The number of terms of the custom vocabulary.
    virtual std::size_t termCount() const = 0;

    /// Spots the vocabulary's keywords in 16 kHz mono samples; throws on failure.
    virtual SpotResult spotKeywords(const std::vector<float>& samples) = 0;

    /// Rewrites the transcript towards the vocabulary with boost weight `cbw`.
    virtual RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                          const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                          double marginSeconds, float minSimilarity) = 0;
};

}  // namespace sonaric
