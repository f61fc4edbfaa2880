#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

#include "Sonaric/ASR/AsrManager.hpp"

namespace sonaric {

CtcVocabularyBoosting::CtcVocabularyBoosting(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                             CustomVocabularyContext vocabulary,
                                             std::shared_ptr<const CtcTokenizer> tokenizer,
                                             VocabularyRescorer::Config config)
    : spotter_(std::move(spotter)),
      rescorer_(VocabularyRescorer::create(spotter_, std::move(vocabulary), config, std::move(tokenizer))),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int>(rescorer_.vocabulary.terms.size()))) {}

std::shared_ptr<CtcVocabularyBoosting> CtcVocabularyBoosting::configure(AsrManager& manager,
                                                                        std::shared_ptr<CtcVocabularyBoosting> boosting) {
    manager.configureVocabularyBoosting(boosting);
    return boosting;
}

VocabularyBoosting::SpotResult CtcVocabularyBoosting::spotKeywords(const std::vector<float>& samples) {
    if (!spotter_) return {};
    auto spotted = spotter_->spotKeywords(samples, rescorer_.vocabulary);
    return {std::move(spotted.logProbs), spotted.frameDuration};
}

VocabularyBoosting::RescoreOutput CtcVocabularyBoosting::ctcTokenRescore(const std::string& transcript,
                                                                         const std::vector<TokenTiming>& tokenTimings,
                                                                         const std::vector<std::vector<float>>& logProbs,
                                                                         double frameDuration, float cbw,
                                                                         double marginSeconds, float minSimilarity) {
    const auto output =
        rescorer_.ctcTokenRescore(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds, minSimilarity);
    RescoreOutput out{output.text, {}, output.wasModified};
    for (const auto& r : output.replacements) out.replacements.push_back({r.originalWord, r.replacementWord, r.shouldReplace});
    return out;
}

}  // namespace sonaric
