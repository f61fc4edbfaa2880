#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"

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

std::shared_ptr<CtcVocabularyBoosting> CtcVocabularyBoosting::configure(StreamingAsrManager& manager,
                                                                        std::shared_ptr<CtcVocabularyBoosting> boosting) {
    if (!boosting) {
        manager.setWindowRescoring(nullptr);
        return boosting;
    }
    std::shared_ptr<const CtcVocabularyBoosting> shared = boosting;
    manager.setWindowRescoring([shared](const std::string& text, const std::vector<TokenTiming>& timings,
                                        const std::vector<float>& samples) -> std::optional<std::string> {
        if (auto output = shared->rescoreWindow(text, timings, samples)) return output->text;
        return std::nullopt;
    });
    const auto terms = boosting->termCount();
    AppLogger("StreamingASR").info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
                                   (terms > static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold) ? "true" : "false") +
                                   ")");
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

std::optional<VocabularyRescorer::RescoreOutput> CtcVocabularyBoosting::rescoreWindow(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& samples) const {
    const AppLogger logger("StreamingASR");
    if (!spotter_ || tokenTimings.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = spotter_->spotKeywords(samples, rescorer_.vocabulary);
    } catch (const std::exception& e) {
        logger.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    auto output = rescorer_.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, vocabSizeConfig_.cbw,
                                            ContextBiasingConstants::defaultMarginSeconds, vocabSizeConfig_.minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                " replacement(s) in streaming chunk");
    for (const auto& r : output.replacements) {
        if (r.shouldReplace) logger.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'");
    }
    return output;
}

}  // namespace sonaric
