#include "Sonaric/ASR/AsrManager.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/ChunkProcessor.hpp"
#include "Sonaric/ASR/TdtDecoderV3.hpp"
#include "Sonaric/Audio/ArrayAudioSampleSource.hpp"
#include "Sonaric/CoreMLSupport/MLArrayCache.hpp"
#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace sonaric {

namespace {

using Clock = std::chrono::system_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string idList(const std::vector<int>& ids, std::size_t begin, std::size_t count) {
    std::string text = "[";
    for (std::size_t k = 0; k < count; ++k) text += (k ? ", " : "") + std::to_string(ids[begin + k]);
    return text + "]";
}

/// Pads n samples into a window: aligned up to whole encoder frames when that still fits the
/// window, then zero-filled to the window length. Returns the number of samples that count as
/// audio.
std::int64_t padToWindow(std::vector<float>& samples, bool alignToFrames) {
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t aligned = (n + AsrManager::samplesPerFrame - 1) / AsrManager::samplesPerFrame * AsrManager::samplesPerFrame;
    std::int64_t audioLength = n;
    if (alignToFrames && aligned > n && aligned <= AsrManager::windowSamples) {
        samples.resize(static_cast<std::size_t>(aligned), 0.0f);
        audioLength = aligned;
    }
    if (static_cast<std::int64_t>(samples.size()) < AsrManager::windowSamples) {
        samples.resize(static_cast<std::size_t>(AsrManager::windowSamples), 0.0f);
    }
    return audioLength;
}

}  // namespace

AsrManager::AsrManager(ASRConfig config)
    : recognizer_(std::move(config), logger_),
      progressEmitter_(std::make_shared<ProgressEmitter>()),
      microphoneDecoderState_(TdtDecoderState::makeZeroed()),
      systemDecoderState_(TdtDecoderState::makeZeroed()) {
    // Arrays of the shapes every call uses, so that the first dictation does not allocate them.
    MLArrayCache::shared().prewarm({{{1, windowSamples}, coreml::MLMultiArrayDataType::float32},
                                    {{1}, coreml::MLMultiArrayDataType::int32},
                                    {{2, 1, 640}, coreml::MLMultiArrayDataType::float32}});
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

TdtDecoderState& AsrManager::decoderState(AudioSource source) {
    return source == AudioSource::system ? systemDecoderState_ : microphoneDecoderState_;
}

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
        recognizer_.initializeDecoderState(microphoneDecoderState_);
        recognizer_.initializeDecoderState(systemDecoderState_);
    } catch (const std::exception& e) {
        // The transcript is good; only the preparation of the next call failed. A reset state
        // is primed afresh by the next decode, so nothing is lost by keeping the result.
        logger_.error(std::string("Failed to re-initialise the decoder states: ") + e.what());
        microphoneDecoderState_.reset();
        systemDecoderState_.reset();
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

void AsrManager::initializeDecoderState(TdtDecoderState& state) {
    std::lock_guard lock(mutex_);
    recognizer_.initializeDecoderState(state);
}

void AsrManager::resetDecoderState() {
    std::lock_guard lock(mutex_);
    recognizer_.initializeDecoderState(microphoneDecoderState_);
    recognizer_.initializeDecoderState(systemDecoderState_);
}

void AsrManager::resetDecoderState(AudioSource source) {
    std::lock_guard lock(mutex_);
    recognizer_.initializeDecoderState(decoderState(source));
}

void AsrManager::clearDecoderStates() {
    std::lock_guard lock(mutex_);
    clearDecoderStatesLocked();
}

void AsrManager::clearDecoderStatesLocked() {
    microphoneDecoderState_ = TdtDecoderState::makeZeroed();
    systemDecoderState_ = TdtDecoderState::makeZeroed();
}

void AsrManager::cleanup() {
    std::lock_guard lock(mutex_);
    recognizer_.dropModels();
    clearDecoderStatesLocked();
    disableVocabularyBoostingLocked();
    logger_.info("AsrManager resources cleaned up");
}

void AsrManager::configureVocabularyBoosting(std::shared_ptr<VocabularyBoosting> boosting) {
    std::lock_guard lock(mutex_);
    if (!boosting) {
        disableVocabularyBoostingLocked();
        return;
    }
    const std::size_t terms = boosting->termCount();
    const bool isLargeVocab = terms > 10;
    vocabSizeConfig_ = isLargeVocab ? VocabSizeConfig{0.6f, 2.5f} : VocabSizeConfig{0.5f, 3.0f};
    vocabularyBoosting_ = std::move(boosting);
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (isLargeVocab ? "true" : "false") + ")");
}

void AsrManager::disableVocabularyBoosting() {
    std::lock_guard lock(mutex_);
    disableVocabularyBoostingLocked();
}

void AsrManager::disableVocabularyBoostingLocked() {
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
        const std::int64_t audioLength = padToWindow(window, true);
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

ASRResult AsrManager::assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                     const std::vector<float>& confidences, const std::vector<int>& durations,
                                     double duration, double processingTime) const {
    return recognizer_.assembleResult(tokenIds, timestamps, confidences, durations, duration, processingTime);
}

std::pair<std::string, std::vector<TokenTiming>> AsrManager::convertTokensToText(const std::vector<int>& tokenIds,
                                                                                 const std::vector<TokenTiming>& timings) const {
    return recognizer_.convertTokensToText(tokenIds, timings);
}

std::vector<TokenTiming> AsrManager::createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences,
                                                        const std::vector<int>& durations) const {
    return recognizer_.createTokenTimings(tokenIds, timestamps, confidences, durations);
}

std::pair<TdtHypothesis, int> AsrManager::runInference(const std::vector<float>& window,
                                                       std::optional<std::int64_t> sampleCount,
                                                       std::optional<int> audioFrameCount, TdtDecoderState& decoderState,
                                                       int startAdjustment, bool isFinalChunk, int frameOffset) {
    std::lock_guard lock(mutex_);
    return recognizer_.runInference(window, sampleCount, audioFrameCount, decoderState, startAdjustment, isFinalChunk,
                                    frameOffset);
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

AsrManager::StreamingChunkResult AsrManager::transcribeStreamingChunk(const std::vector<float>& chunk, AudioSource source,
                                                                      const std::vector<int>& previousTokens, bool isLastChunk) {
    std::lock_guard lock(mutex_);
    TdtDecoderState state = decoderState(source);
    std::vector<float> window = chunk;
    const std::int64_t audioLength = padToWindow(window, previousTokens.empty());
    std::pair<TdtHypothesis, int> inference;
    try {
        inference = recognizer_.runInference(window, audioLength, std::nullopt, state, 0, isLastChunk, 0);
    } catch (...) {
        // The copy shares the stored state's arrays, which the failed decode may have
        // half-advanced; start the stream's next chunk from a clean state instead.
        decoderState(source).reset();
        throw;
    }
    decoderState(source) = state;
    const TdtHypothesis& hypothesis = inference.first;
    StreamingChunkResult result{hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences, inference.second};
    if (!previousTokens.empty() && !result.tokens.empty()) {
        auto [remaining, removed] = removeDuplicateTokenSequence(previousTokens, result.tokens, 12);
        result.tokens = std::move(remaining);
        if (removed >= 1) {
            const auto drop = [removed](auto& values) {
                values.erase(values.begin(), values.begin() + std::min<std::ptrdiff_t>(removed, static_cast<std::ptrdiff_t>(values.size())));
            };
            drop(result.timestamps);
            drop(result.confidences);
        }
    }
    return result;
}

std::pair<std::vector<int>, int> AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                          const std::vector<int>& current, int maxOverlap) const {
    std::vector<int> remaining = current;
    int removed = 0;
    if (!previous.empty() && !remaining.empty() && previous.back() == remaining.front() &&
        TdtDecoderV3::isSentenceFinal(remaining.front())) {
        remaining.erase(remaining.begin());
        removed = 1;
    }
    const int P = static_cast<int>(previous.size());
    const int C = static_cast<int>(remaining.size());
    if (P < 2 || std::min(C, maxOverlap) < 2) return {remaining, removed};
    const int L = std::min({C, maxOverlap, P, 15});
    for (int i = L; i >= 2; --i) {
        if (std::equal(previous.end() - i, previous.end(), remaining.begin())) {
            logger_.debug("Found exact suffix-prefix overlap of length " + std::to_string(i) + ": " +
                          idList(remaining, 0, static_cast<std::size_t>(i)));
            remaining.erase(remaining.begin(), remaining.begin() + i);
            return {remaining, removed + i};
        }
    }
    const int B = recognizer_.config().tdtConfig.boundarySearchFrames;
    const int searchStart = P - std::min(P, 15);
    for (int j = L; j >= 2; --j) {
        for (int k = searchStart; k <= P - j; ++k) {
            for (int q = 0; q < std::min(C - j + 1, B); ++q) {
                if (std::equal(previous.begin() + k, previous.begin() + k + j, remaining.begin() + q)) {
                    logger_.debug("Found duplicate sequence length=" + std::to_string(j) + " at currStart=" + std::to_string(q) +
                                  ": " + idList(remaining, static_cast<std::size_t>(q), static_cast<std::size_t>(j)) +
                                  " (boundarySearch=" + std::to_string(B) + ")");
                    remaining.erase(remaining.begin(), remaining.begin() + q + j);
                    return {remaining, removed + q + j};
                }
            }
        }
    }
    return {remaining, removed};
}

}  // namespace sonaric
