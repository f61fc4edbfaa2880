#pragma once

#include "Sonaric/ASR/VocabularyBoosting.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace sonaric {

/// Custom-vocabulary boosting over CTC keyword spotting and the vocabulary rescorer, in the form
/// the offline recogniser takes it (AsrManager::configureVocabularyBoosting), and the pieces
/// both recognisers build from the CTC models when they are configured in one call.
class CtcVocabularyBoosting final : public VocabularyBoosting {
public:
    /// A rescorer built over `tokenizer`.
    CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                          std::shared_ptr<const CtcTokenizer> tokenizer,
                          VocabularyRescorer::Config config = VocabularyRescorer::Config::makeDefault());
    /// Spotting of `vocabulary` with `spotter`, rescoring with `rescorer` (which may be one built
    /// for an earlier vocabulary).
    CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter, CustomVocabularyContext vocabulary,
                          std::shared_ptr<const VocabularyRescorer> rescorer);

    /// The keyword spotter over the CTC models, their blank id the size of their vocabulary.
    /// Refuses (std::invalid_argument) a term whose ctcTokenIds lie outside that vocabulary.
    static std::shared_ptr<const CtcKeywordSpotter> makeSpotter(const CustomVocabularyContext& vocabulary,
                                                                const CtcModels& ctcModels);
    /// The rescorer with the CTC tokenizer of the models' own folder (the default cache folder of
    /// their variant for models put together by hand); the tokenizer's errors are thrown.
    static VocabularyRescorer makeRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                           const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                           std::optional<VocabularyRescorer::Config> config);

    /// Called with the models' folder by makeRescorer just before it reads the tokenizer, on the
    /// configuring thread; none by default. A hook that blocks holds every such load at the point
    /// where a recogniser's configuration may change under it (tests of that race use it).
    /// Returns the hook it replaces.
    using TokenizerLoadHook = std::function<void(const std::filesystem::path& folder)>;
    static TokenizerLoadHook setTokenizerLoadHook(TokenizerLoadHook hook);

    std::size_t termCount() const override { return vocabulary_.terms.size(); }
    SpotResult spotKeywords(const std::vector<float>& samples) override;
    RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                  const std::vector<std::vector<float>>& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) override;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const std::shared_ptr<const VocabularyRescorer>& rescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

private:
    std::shared_ptr<const CtcKeywordSpotter> spotter_;
    CustomVocabularyContext vocabulary_;
    std::shared_ptr<const VocabularyRescorer> rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonaric
