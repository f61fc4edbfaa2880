#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

namespace sonaric {

CtcVocabularyBoosting::CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                             CustomVocabularyContext vocabulary,
                                             std::shared_ptr<const CtcTokenizer> tokenizer,
                                             VocabularyRescorer::Config config)
    : CtcVocabularyBoosting(spotter, vocabulary,
                            std::make_shared<const VocabularyRescorer>(
                                VocabularyRescorer::create(spotter, vocabulary, config, std::move(tokenizer)))) {}

CtcVocabularyBoosting::CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                             CustomVocabularyContext vocabulary,
                                             std::shared_ptr<const VocabularyRescorer> rescorer)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      rescorer_(std::move(rescorer)),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary_.terms.size()))) {}

std::shared_ptr<const CtcKeywordSpotter> CtcVocabularyBoosting::makeSpotter(const CustomVocabularyContext& vocabulary,
                                                                            const CtcModels& ctcModels) {
    vocabulary.checkCtcTokenIds(ctcModels.vocabulary.size(), "the custom vocabulary");
    return std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
}

VocabularyRescorer CtcVocabularyBoosting::makeRescorer(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                                       const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                                       std::optional<VocabularyRescorer::Config> config) {
    // The tokenizer that belongs to these models: the folder they were loaded from.
    const auto folder = ctcModels.directory.empty() ? CtcModels::defaultCacheDirectory(ctcModels.variant) : ctcModels.directory;
    return VocabularyRescorer::create(std::move(spotter), vocabulary, config.value_or(VocabularyRescorer::Config::makeDefault()),
                                      std::optional<std::filesystem::path>(folder));
}

VocabularyBoosting::SpotResult CtcVocabularyBoosting::spotKeywords(const std::vector<float>& samples) {
    if (!spotter_) return {};
    auto spotted = spotter_->spotKeywords(samples, vocabulary_);
    return {std::move(spotted.logProbs), spotted.frameDuration};
}

VocabularyBoosting::RescoreOutput CtcVocabularyBoosting::ctcTokenRescore(const std::string& transcript,
                                                                         const std::vector<TokenTiming>& tokenTimings,
                                                                         const std::vector<std::vector<float>>& logProbs,
                                                                         double frameDuration, float cbw,
                                                                         double marginSeconds, float minSimilarity) {
    if (!rescorer_) return {transcript, {}, false};
    const auto output =
        rescorer_->ctcTokenRescore(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    RescoreOutput out{output.text, {}, output.wasModified};
    for (const auto& r : output.replacements) out.replacements.push_back({r.originalWord, r.replacementWord, r.shouldReplace});
    return out;
}

}  // namespace sonaric
