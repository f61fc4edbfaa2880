#pragma once

#include "Sonaric/ASR/VocabularyBoosting.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <memory>
#include <optional>

namespace sonaric {

class AsrManager;

/// Custom-vocabulary boosting over CTC keyword spotting and the vocabulary rescorer, in the form
/// the offline recogniser takes it: `configure` installs it there, and every transcription is
/// then rescored.
class CtcVocabularyBoosting final : public VocabularyBoosting {
public:
    CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                          std::shared_ptr<const CtcTokenizer> tokenizer,
                          VocabularyRescorer::Config config = VocabularyRescorer::Config::makeDefault());

    /// Installs (or replaces) boosting in the offline recogniser.
    static std::shared_ptr<CtcVocabularyBoosting> configure(AsrManager& manager,
                                                            std::shared_ptr<CtcVocabularyBoosting> boosting);

    std::size_t termCount() const override { return rescorer_.vocabulary.terms.size(); }
    SpotResult spotKeywords(const std::vector<float>& samples) override;
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) override;

    const VocabularyRescorer& rescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

private:
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonaric
