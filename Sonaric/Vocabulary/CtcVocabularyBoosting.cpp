#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

#include <mutex>

namespace sonaric {
namespace {

std::mutex& tokenizerLoadHookMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const CtcVocabularyBoosting::TokenizerLoadHook>& tokenizerLoadHook() {
    static std::shared_ptr<const CtcVocabularyBoosting::TokenizerLoadHook> hook;
    return hook;
}

}  // namespace

CtcVocabularyBoosting::TokenizerLoadHook CtcVocabularyBoosting::setTokenizerLoadHook(TokenizerLoadHook hook) {
    auto next = hook ? std::make_shared<const TokenizerLoadHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(tokenizerLoadHookMutex());
    std::swap(tokenizerLoadHook(), next);
    return next ? *next : TokenizerLoadHook();
}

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
    std::shared_ptr<const TokenizerLoadHook> hook;
    {
        std::lock_guard lock(tokenizerLoadHookMutex());
        hook = tokenizerLoadHook();
    }
    if (hook) (*hook)(folder);  // called without the lock: it may block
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
