#include "Sonaric/ASR/AsrManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/ChunkProcessor.hpp"
#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonaric {

namespace {

using Clock = std::chrono::system_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

AsrManager::VocabSizeConfig vocabSizeConfigFor(std::size_t terms) {
    const auto chosen = ContextBiasingConstants::rescorerConfig(static_cast<int>(std::min<std::size_t>(terms, 1u << 30)));
    return {chosen.minSimilarity, chosen.cbw};
}

}  // namespace

AsrManager::AsrManager(ASRConfig config)
    : recognizer_(std::move(config), logger_), progressEmitter_(std::make_shared<ProgressEmitter>()) {
    progressEmitter_->currentStream();
}

AsrManager::~AsrManager() = default;

void AsrManager::initialize(const AsrModels& models) {
    std::lock_guard lock(mutex_);
    logger_.info("Initializing AsrManager with provided models");
    recognizer_.install(models);
    logger_.info("Token duration optimization model loaded successfully");
    logger_.info("AsrManager initialized successfully with provided models");
}

AsrModels::Vocabulary AsrManager::vocabulary() const {
    std::lock_guard lock(mutex_);
    return recognizer_.vocabulary();
}

std::optional<AsrModels> AsrManager::asrModels() const {
    std::lock_guard lock(mutex_);
    return recognizer_.asrModels();
}

bool AsrManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return recognizer_.isAvailable();
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_->currentStream(); }

TdtDecoderState& AsrManager::decoderState(AudioSource source) { return recognizer_.decoderState(source); }

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source) {
    std::lock_guard lock(mutex_);
    const bool long_ = static_cast<std::int64_t>(samples.size()) > windowSamples;
    if (long_) progressEmitter_->currentStream();
    TdtDecoderState& state = decoderState(source);
    try {
        ASRResult result;
        try {
            result = transcribeWithStateLocked(samples, state);
        } catch (...) {
            // A failed decode can leave a cached projection and half-advanced recurrent state
            // behind; the next dictation must start from a clean state, not from that.
            state.reset();
            throw;
        }
        reinitializeAfterSuccess();
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        if (long_) progressEmitter_->fail(std::current_exception());
        throw;
    }
}

void AsrManager::reinitializeAfterSuccess() {
    try {
        recognizer_.initializeDecoderState(decoderState(AudioSource::microphone));
        recognizer_.initializeDecoderState(decoderState(AudioSource::system));
    } catch (const std::exception& e) {
        // The transcript is good; only the preparation of the next call failed. A reset state
        // is primed afresh by the next decode, so nothing is lost by keeping the result.
        logger_.error(std::string("Failed to re-initialise the decoder states: ") + e.what());
        decoderState(AudioSource::microphone).reset();
        decoderState(AudioSource::system).reset();
    }
}

ASRResult AsrManager::transcribe(const audio::AudioPCMBuffer& buffer, AudioSource source) {
    const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
    return transcribe(samples, source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& url, AudioSource source) {
    const ASRConfig& config = recognizer_.config();
    if (config.streamingEnabled) {
        double estimate = 0;
        {
            audio::AudioFile file(url);
            estimate = std::ceil(static_cast<double>(config.sampleRate) / file.processingFormat().sampleRate() *
                                 static_cast<double>(file.length()));
        }
        if (static_cast<double>(config.streamingThreshold) < estimate) return transcribeDiskBacked(url);
    }
    const std::vector<float> samples = audioConverter_.resampleAudioFile(url);
    return transcribe(samples, source);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url) {
    std::lock_guard lock(mutex_);
    if (!recognizer_.isAvailable()) throw ASRError::notInitialized();
    const auto start = Clock::now();
    const StreamingAudioSourceFactory factory;
    auto source = factory.makeDiskBackedSource(url, recognizer_.config().sampleRate).first;
    const std::int64_t n = source.sampleCount();
    if (n < minimumSamples) {
        source.cleanup();
        throw ASRError::invalidAudioData();
    }
    const bool long_ = n > windowSamples;
    if (long_) progressEmitter_->currentStream();
    try {
        ChunkProcessor processor(source, n);
        auto emitter = progressEmitter_;
        ASRResult result = processor.process(recognizer_, start, [emitter](double fraction) { emitter->report(fraction); });
        source.cleanup();
        reinitializeAfterSuccess();
        if (long_) progressEmitter_->finishSession();
        return result;
    } catch (...) {
        source.cleanup();
        if (long_) progressEmitter_->fail(std::current_exception());
        throw;
    }
}

void AsrManager::resetDecoderState() {
    std::lock_guard lock(mutex_);
    recognizer_.initializeDecoderState(decoderState(AudioSource::microphone));
    recognizer_.initializeDecoderState(decoderState(AudioSource::system));
}

void AsrManager::resetDecoderState(AudioSource source) {
    std::lock_guard lock(mutex_);
    recognizer_.initializeDecoderState(decoderState(source));
}

void AsrManager::clearDecoderStates() {
    std::lock_guard lock(mutex_);
    recognizer_.clearDecoderStates();
}

void AsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    recognizer_.dropModels();
    recognizer_.clearDecoderStates();
    disableVocabularyBoostingLocked();
    logger_.info("AsrManager resources cleaned up");
}

void AsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                             std::optional<VocabularyRescorer::Config> config) {
    auto spotter = CtcVocabularyBoosting::makeSpotter(vocabulary, ctcModels);
    std::uint64_t change = 0;
    {
        // Counted before the tokenizer is read, so that a change made meanwhile is known to be
        // the newer one. Until the rescorer is ready the earlier boosting, or none, goes on
        // unchanged: a vocabulary never runs with another's rescorer or thresholds.
        std::lock_guard lock(mutex_);
        change = ++boostingChanges_;
    }
    // The tokenizer is read from disk outside the lock.
    auto rescorer = std::make_shared<const VocabularyRescorer>(CtcVocabularyBoosting::makeRescorer(spotter, vocabulary, ctcModels, config));
    std::lock_guard lock(mutex_);
    // A change made meanwhile (boosting disabled, another vocabulary) is newer than this one: it stays.
    if (boostingChanges_ != change) return;
    installBoostingLocked(std::make_shared<CtcVocabularyBoosting>(spotter, vocabulary, std::move(rescorer)));
}

void AsrManager::configureVocabularyBoosting(std::shared_ptr<VocabularyBoosting> boosting) {
    std::lock_guard lock(mutex_);
    if (!boosting) {
        disableVocabularyBoostingLocked();
        return;
    }
    installBoostingLocked(std::move(boosting));
}

void AsrManager::installBoostingLocked(std::shared_ptr<VocabularyBoosting> boosting) {
    const std::size_t terms = boosting->termCount();
    ++boostingChanges_;
    vocabSizeConfig_ = vocabSizeConfigFor(terms);
    vocabularyBoosting_ = std::move(boosting);
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void AsrManager::disableVocabularyBoosting() {
    std::lock_guard lock(mutex_);
    disableVocabularyBoostingLocked();
}

void AsrManager::disableVocabularyBoostingLocked() {
    ++boostingChanges_;
    vocabularyBoosting_.reset();
    vocabSizeConfig_.reset();
    logger_.info("Vocabulary boosting disabled");
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState) {
    std::lock_guard lock(mutex_);
    return transcribeWithStateLocked(samples, decoderState);
}

ASRResult AsrManager::transcribeWithStateLocked(const std::vector<float>& samples, TdtDecoderState& decoderState) {
    if (!recognizer_.isAvailable()) throw ASRError::notInitialized();
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n < minimumSamples) throw ASRError::invalidAudioData();
    const auto start = Clock::now();

    ASRResult result;
    if (n > windowSamples) {
        const ArrayAudioSampleSource source(samples);
        ChunkProcessor processor(source, n);
        auto emitter = progressEmitter_;
        result = processor.process(recognizer_, start, [emitter](double fraction) { emitter->report(fraction); });
    } else {
        std::vector<float> window = samples;
        const std::int64_t audioLength = WindowRecognizer::padToWindow(window, true);
        const auto [hypothesis, encoderLength] =
            recognizer_.runInference(window, audioLength, std::nullopt, decoderState, 0, false, 0);
        (void)encoderLength;
        result = recognizer_.assembleResult(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                            hypothesis.tokenDurations,
                                            static_cast<double>(n) / recognizer_.config().sampleRate, secondsSince(start));
    }
    if (vocabularyBoosting_) return applyVocabularyRescoringLocked(result, samples);
    return result;
}

ASRResult AsrManager::applyVocabularyRescoring(const ASRResult& result, const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    return applyVocabularyRescoringLocked(result, samples);
}

ASRResult AsrManager::applyVocabularyRescoringLocked(const ASRResult& result, const std::vector<float>& samples) {
    if (!vocabularyBoosting_ || !result.tokenTimings || result.tokenTimings->empty()) return result;
    VocabularyBoosting::SpotResult spotted;
    try {
        spotted = vocabularyBoosting_->spotKeywords(samples);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return result;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return result;
    }
    const VocabSizeConfig thresholds = vocabSizeConfig_.value_or(VocabSizeConfig{});
    VocabularyBoosting::RescoreOutput output;
    try {
        output = vocabularyBoosting_->ctcTokenRescore(result.text, *result.tokenTimings, spotted.logProbs, spotted.frameDuration,
                                                      thresholds.cbw, 0.5, thresholds.minSimilarity);
    } catch (const std::exception& e) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + e.what());
        return result;
    }
    if (!output.wasModified) return result;
    std::vector<std::string> detected, applied;
    for (const auto& replacement : output.replacements) {
        if (!replacement.replacementWord) continue;
        detected.push_back(*replacement.replacementWord);
        if (replacement.shouldReplace) applied.push_back(*replacement.replacementWord);
    }
    logger_.info("Vocabulary rescoring applied " + std::to_string(applied.size()) + " replacement(s)");
    return result.withRescoring(output.text, detected.empty() ? std::nullopt : std::optional(detected),
                                applied.empty() ? std::nullopt : std::optional(applied));
}

}  // namespace sonaric
