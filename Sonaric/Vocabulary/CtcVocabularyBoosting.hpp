#pragma once

#include "Sonaric/ASR/VocabularyBoosting.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <memory>
#include <optional>

namespace sonaric {

class AsrManager;
class StreamingAsrManager;

/// Custom-vocabulary boosting over CTC keyword spotting and the vocabulary rescorer, in the form
/// the recognisers take it: `configure` installs it into the offline recogniser (every
/// transcription is then rescored) or into a streaming recogniser (every confirmed window is).
class CtcVocabularyBoosting final : public VocabularyBoosting {
public:
    CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                          std::shared_ptr<const CtcTokenizer> tokenizer,
                          VocabularyRescorer::Config config = VocabularyRescorer::Config::makeDefault());

    /// Installs (or replaces) boosting in the offline recogniser.
    static std::shared_ptr<CtcVocabularyBoosting> configure(AsrManager& manager,
                                                            std::shared_ptr<CtcVocabularyBoosting> boosting);
    /// Installs (or replaces) boosting in a streaming recogniser: its confirmed windows are
    /// rescored with the thresholds chosen by the vocabulary's size.
    static std::shared_ptr<CtcVocabularyBoosting> configure(StreamingAsrManager& manager,
                                                            std::shared_ptr<CtcVocabularyBoosting> boosting);

    std::size_t termCount() const override { return rescorer_.vocabulary.terms.size(); }
    SpotResult spotKeywords(const std::vector<float>& samples) override;
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) override;

    /// The streaming rescoring step of one confirmed window: the rescorer's output when it
    /// changed the text, nothing otherwise (also when spotting fails, which is logged).
    std::optional<VocabularyRescorer::RescoreOutput> rescoreWindow(const std::string& text,
                                                                   const std::vector<TokenTiming>& tokenTimings,
                                                                   const std::vector<float>& samples) const;

    const VocabularyRescorer& rescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

private:
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonaric
