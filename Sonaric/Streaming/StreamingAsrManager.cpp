#include "Sonaric/Streaming/StreamingAsrManager.hpp"

#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"
#include "Sonaric/Streaming/StreamingAsrError.hpp"
#include "Sonaric/Vocabulary/CtcVocabularyBoosting.hpp"
#include "Sonaric/Support/StringUtils.hpp"
#include "Platform/Foundation/UnicodeText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sonaric {

namespace {

constexpr std::int64_t samplesPerFrame = 1280;

/// The shortest decimal form of a number that reads back to it, with ".0" for whole numbers.
std::string shortest(double value) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, error == std::errc() ? end : text);
    if (std::isfinite(value) && result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string joinNonEmpty(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + " " + b;
}

using foundation::describe;

/// The Parakeet recogniser over the models, with the default configuration.
std::shared_ptr<WindowRecognizer> recognizerOver(const AsrModels& models) {
    auto recognizer = std::make_shared<WindowRecognizer>();
    recognizer->install(models);
    return recognizer;
}

}  // namespace

/// The writer of the stream that currently receives updates; its termination clears it only
/// when it is still the stored one.
struct StreamingAsrManager::UpdateSink {
    std::mutex mutex;
    std::optional<AsyncStream<StreamingTranscriptionUpdate>::Continuation> writer;
    const void* id = nullptr;
};

StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config)
    : config_(config), samples_(config.validatedSamples()), updates_(std::make_shared<UpdateSink>()) {
    auto [stream, continuation] = AsyncStream<Buffer>::make();
    inputSequence_ = std::move(stream);
    inputBuilder_ = std::move(continuation);
    logger_.info("Initialized StreamingAsrManager with config: chunk=" + shortest(config_.chunkSeconds) +
                 "s left=" + shortest(config_.leftContextSeconds) + "s right=" + shortest(config_.rightContextSeconds) + "s");
}

StreamingAsrManager::~StreamingAsrManager() {
    endInput();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(recognizerThread_);
    }
    if (thread.joinable()) thread.join();
}

std::int64_t StreamingAsrManager::longestWindowSamples() const { return samples_.left + samples_.chunk + samples_.right; }

void StreamingAsrManager::start(AudioSource source) {
    logger_.info(std::string("Starting streaming ASR engine for source: ") + audioSourceName(source) + "...");
    RecognizerLoader loader = [] {
        auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
        return recognizerOver(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
    };
    auto recognizer = loader();
    start(std::move(recognizer), source, std::move(loader));
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
    logger_.info(std::string("Starting streaming ASR engine with pre-loaded models for source: ") + audioSourceName(source) +
                 "...");
    RecognizerLoader loader = [] {
        auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
        return recognizerOver(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3));
    };
    start(recognizerOver(models), source, std::move(loader));
}

void StreamingAsrManager::start(std::shared_ptr<StreamingChunkRecognizer> recognizer, AudioSource source, RecognizerLoader loader) {
    if (!recognizer) throw StreamingAsrError::modelsNotLoaded();
    if (auto limit = recognizer->maximumWindowSamples(); limit && longestWindowSamples() > *limit) {
        throw StreamingAsrError::invalidConfiguration(
            "windows of " + std::to_string(longestWindowSamples()) + " samples (left context + chunk + right context) exceed the " +
            std::to_string(*limit) + " samples the recogniser takes");
    }
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (taskRunning_) throw StreamingAsrError::streamAlreadyExists(source);
        // Claimed in the same step as the check, so a start on another thread meanwhile is
        // refused instead of replacing the thread this one is about to make.
        taskRunning_ = true;
        finished = std::move(recognizerThread_);
    }
    if (finished.joinable()) finished.join();
    std::lock_guard lock(mutex_);
    audioSource_ = source;
    recognizer_ = recognizer;
    loader_ = std::move(loader);
    try {
        recognizer->resetDecoderState(source);
    } catch (...) {
        taskRunning_ = false;
        throw;
    }
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    rescoredWindows_.clear();
    startTime_ = std::chrono::system_clock::now();
    recognizerThread_ = std::thread([this] { recognitionLoop(); });
    logger_.info("Streaming ASR engine started successfully");
}

void StreamingAsrManager::streamAudio(Buffer buffer) {
    std::lock_guard lock(mutex_);
    if (inputBuilder_) inputBuilder_->yield(std::move(buffer));
}

void StreamingAsrManager::streamAudio(const audio::AudioPCMBuffer& buffer) {
    streamAudio(std::make_shared<const audio::AudioPCMBuffer>(buffer));
}

AsyncStream<StreamingTranscriptionUpdate> StreamingAsrManager::transcriptionUpdates() {
    auto [stream, continuation] = AsyncStream<StreamingTranscriptionUpdate>::make();
    const void* id = stream.id();
    std::weak_ptr<UpdateSink> sink = updates_;
    continuation.onTermination([sink, id](auto) {
        if (auto strong = sink.lock()) {
            std::lock_guard lock(strong->mutex);
            if (strong->id == id) {
                strong->writer.reset();
                strong->id = nullptr;
            }
        }
    });
    // The replaced writer is released outside the lock: releasing the last writer ends its
    // stream, whose termination handler takes the same lock. Its consumer sees the end.
    std::optional<AsyncStream<StreamingTranscriptionUpdate>::Continuation> replaced;
    {
        std::lock_guard lock(updates_->mutex);
        replaced = std::move(updates_->writer);
        updates_->writer = std::move(continuation);
        updates_->id = id;
    }
    replaced.reset();
    return stream;
}

void StreamingAsrManager::endInput() {
    std::optional<AsyncStream<Buffer>::Continuation> builder;
    {
        std::lock_guard lock(mutex_);
        builder = std::move(inputBuilder_);
        inputBuilder_.reset();
    }
    if (builder) builder->finish();
}

void StreamingAsrManager::recognitionLoop() {
    logger_.info("Recognition task started, waiting for audio...");
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) break;
        }
        auto buffer = inputSequence_->next();
        if (!buffer) break;
        std::vector<float> samples;
        try {
            if (!*buffer) throw std::invalid_argument("No audio buffer");
            samples = audioConverter_.resampleBuffer(**buffer);
            if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
                throw ASRError::invalidAudioData();
            }
        } catch (...) {
            auto wrapped = StreamingAsrError::audioBufferProcessingFailed(std::current_exception());
            logger_.error("Audio buffer processing error: " + wrapped.description());
            attemptErrorRecovery(std::make_exception_ptr(wrapped));
            continue;
        }
        try {
            appendSamplesAndProcess(samples);
        } catch (...) {
            // Windows guard their own failures; this is what is left (memory, say). The task goes on.
            logger_.error("Recognition task failed: " + describe(std::current_exception()));
        }
    }
    try {
        flushRemainingAudio();
    } catch (...) {
        logger_.error("Recognition task failed: " + describe(std::current_exception()));
    }
    logger_.info("Recognition task completed");
    std::lock_guard lock(mutex_);
    taskRunning_ = false;
}

void StreamingAsrManager::appendSamplesAndProcess(const std::vector<float>& samples) {
    std::unique_lock lock(mutex_);
    sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    while (true) {
        const std::int64_t availableEnd = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t centre = nextWindowCenterStart_;
        if (availableEnd < centre + samples_.chunk + samples_.right) return;
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - samples_.left);
        const std::int64_t windowEnd = centre + samples_.chunk + samples_.right;
        const auto from = sampleBuffer_.begin() + std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        std::vector<float> window(from, sampleBuffer_.begin() + (windowEnd - bufferStartIndex_));
        const auto context = windowContextLocked();
        lock.unlock();
        processWindow(std::move(window), windowStart, false, context);
        lock.lock();
        if (context.generation != generation_) continue;  // reset meanwhile: the stream starts over
        nextWindowCenterStart_ += samples_.chunk;
        const std::int64_t drop = std::max<std::int64_t>(0, nextWindowCenterStart_ - samples_.left) - bufferStartIndex_;
        if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
            sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
            bufferStartIndex_ += drop;
        }
    }
}

void StreamingAsrManager::flushRemainingAudio() {
    std::unique_lock lock(mutex_);
    while (true) {
        const std::int64_t availableEnd = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t centre = nextWindowCenterStart_;
        if (centre >= availableEnd) return;
        const std::int64_t length = std::min(availableEnd - centre, samples_.chunk);
        const std::int64_t windowStart = std::max<std::int64_t>(0, centre - samples_.left);
        const auto from = sampleBuffer_.begin() + std::max<std::int64_t>(0, windowStart - bufferStartIndex_);
        std::vector<float> window(from, sampleBuffer_.begin() + (centre + length - bufferStartIndex_));
        const bool isLastChunk = centre + length >= availableEnd;
        const auto context = windowContextLocked();
        lock.unlock();
        processWindow(std::move(window), windowStart, isLastChunk, context);
        lock.lock();
        if (context.generation != generation_) continue;
        nextWindowCenterStart_ += length;
        const std::int64_t drop = std::max<std::int64_t>(0, nextWindowCenterStart_ - samples_.left) - bufferStartIndex_;
        if (drop > 0 && drop <= static_cast<std::int64_t>(sampleBuffer_.size())) {
            sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
            bufferStartIndex_ += drop;
        }
    }
}

StreamingAsrManager::WindowContext StreamingAsrManager::windowContextLocked() const {
    return {recognizer_, accumulatedTokens_, audioSource_, generation_};
}

void StreamingAsrManager::processWindow(std::vector<float> window, std::int64_t windowStartSample, bool isLastChunk,
                                        const WindowContext& context) {
    const auto& recognizer = context.recognizer;
    if (!recognizer) return;
    const auto started = Clock::now();
    StreamingChunkResult chunk;
    ASRResult result;
    std::vector<TokenTiming> windowTimings;
    const double duration = static_cast<double>(window.size()) / ASRConfig::defaults().sampleRate;
    std::vector<int> globalFrames;
    try {
        chunk = recognizer->transcribeStreamingChunk(window, context.source, context.previousTokens, isLastChunk);
        const int frameOffset = static_cast<int>(windowStartSample / samplesPerFrame);
        globalFrames.reserve(chunk.timestamps.size());
        for (int frame : chunk.timestamps) globalFrames.push_back(frame + frameOffset);
        const double processingTime = std::chrono::duration<double>(Clock::now() - started).count();
        result = recognizer->assembleResult(chunk.tokens, globalFrames, chunk.confidences, duration, processingTime);
        // Timings from the window's first sample, matching CTC frames computed over the same samples.
        windowTimings = recognizer->assembleResult(chunk.tokens, chunk.timestamps, chunk.confidences, duration, processingTime)
                            .tokenTimings.value_or(std::vector<TokenTiming>{});
    } catch (...) {
        auto wrapped = StreamingAsrError::modelProcessingFailed(std::current_exception());
        logger_.error("Model processing error: " + wrapped.description());
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return;
    }

    bool confirmed = false;
    double contextSeconds = 0;
    std::size_t windowTokensBegin = 0;
    Boosting boosting;
    {
        std::lock_guard lock(mutex_);
        if (context.generation != generation_) return;  // the stream was reset while this window ran
        windowTokensBegin = accumulatedTokens_.size();
        accumulatedTokens_.insert(accumulatedTokens_.end(), chunk.tokens.begin(), chunk.tokens.end());
        if (!globalFrames.empty()) {
            lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, *std::max_element(globalFrames.begin(), globalFrames.end()));
        }
        ++segmentIndex_;
        ++processedChunks_;
        logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text + "', time: " +
                      fixed(result.processingTime, 3) + "s)");
        contextSeconds = static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / 16000.0;
        confirmed = result.confidence >= config_.confirmationThreshold && contextSeconds >= config_.minContextForConfirmation;
        boosting = boosting_;
    }
    std::optional<std::string> rescoredText;
    if (confirmed && boosting.vocabulary && boosting.rescorer) {
        if (auto output = applyVocabularyRescoring(result.text, windowTimings, window, boosting)) {
            result.text = std::move(output->text);
            rescoredText = result.text;
        }
    }
    StreamingTranscriptionUpdate update;
    {
        std::lock_guard lock(mutex_);
        if (context.generation != generation_) return;
        if (rescoredText) {
            rescoredWindows_.push_back({windowTokensBegin, windowTokensBegin + chunk.tokens.size(), std::move(*rescoredText)});
        }
        updateTranscriptState(result, confirmed, contextSeconds);
        update = {result.text, confirmed, result.confidence, std::chrono::system_clock::now(), chunk.tokens,
                  result.tokenTimings.value_or(std::vector<TokenTiming>{})};
    }
    std::lock_guard lock(updates_->mutex);
    if (updates_->writer) updates_->writer->yield(std::move(update));
}

std::optional<VocabularyRescorer::RescoreOutput> StreamingAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples,
    const Boosting& boosting) const {
    if (!boosting.spotter || !boosting.rescorer || !boosting.vocabulary || tokenTimings.empty()) return std::nullopt;
    // Whatever fails here (the CTC models, the tokenizer inside the rescorer) costs the window its
    // rescoring only: the window keeps its text and the stream goes on.
    try {
        const auto spotted = boosting.spotter->spotKeywords(audioSamples, *boosting.vocabulary);
        if (spotted.logProbs.empty()) {
            logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
            return std::nullopt;
        }
        const float cbw = boosting.sizeConfig ? boosting.sizeConfig->cbw : 3.0f;
        const float minSimilarity = boosting.sizeConfig ? boosting.sizeConfig->minSimilarity : 0.5f;
        auto output = boosting.rescorer->ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, cbw,
                                                         ContextBiasingConstants::defaultMarginSeconds, minSimilarity);
        if (!output.wasModified) return std::nullopt;
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                     " replacement(s) in streaming chunk");
        for (const auto& r : output.replacements) {
            if (r.shouldReplace) logger_.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'");
        }
        return output;
    } catch (...) {
        logger_.warning("Vocabulary rescoring failed: " + describe(std::current_exception()));
        return std::nullopt;
    }
}

std::uint64_t StreamingAsrManager::nextBoostingChange() {
    std::lock_guard lock(mutex_);
    return ++boostingChanges_;
}

void StreamingAsrManager::installBoosting(const CustomVocabularyContext& vocabulary,
                                          std::shared_ptr<const CtcKeywordSpotter> spotter, VocabularyRescorer rescorer,
                                          std::uint64_t change) {
    const std::size_t terms = vocabulary.terms.size();
    {
        std::lock_guard lock(mutex_);
        // A configuration made meanwhile is newer than this one: it stays, whole.
        if (boostingChanges_ != change) return;
        boosting_.vocabulary = std::make_shared<const CustomVocabularyContext>(vocabulary);
        boosting_.spotter = std::move(spotter);
        boosting_.rescorer = std::make_shared<const VocabularyRescorer>(std::move(rescorer));
        boosting_.sizeConfig = ContextBiasingConstants::rescorerConfig(static_cast<int>(terms));
    }
    const bool isLargeVocab = terms > static_cast<std::size_t>(ContextBiasingConstants::largeVocabThreshold);
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms (isLargeVocab: " +
                 (isLargeVocab ? "true" : "false") + ")");
}

void StreamingAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                                      std::optional<VocabularyRescorer::Config> config) {
    auto spotter = CtcVocabularyBoosting::makeSpotter(vocabulary, ctcModels);
    // Counted before the tokenizer is read (from disk, without the lock), so that a configuration
    // made meanwhile is known to be the newer one. Until the rescorer is ready the earlier
    // boosting, or none, goes on unchanged: a vocabulary never runs with another's rescorer.
    const std::uint64_t change = nextBoostingChange();
    installBoosting(vocabulary, spotter, CtcVocabularyBoosting::makeRescorer(spotter, vocabulary, ctcModels, config), change);
}

void StreamingAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                      std::shared_ptr<const CtcKeywordSpotter> spotter, VocabularyRescorer rescorer) {
    installBoosting(vocabulary, std::move(spotter), std::move(rescorer), nextBoostingChange());
}

void StreamingAsrManager::updateTranscriptState(const ASRResult& result, bool isConfirmed, double contextSeconds) {
    if (isConfirmed) {
        if (!volatileTranscript_.empty()) confirmedTranscript_ = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = result.text;
        logger_.debug("CONFIRMED (" + StringUtils::decimalText(result.confidence) + ", " + fixed(contextSeconds, 1) +
                      "s context): promoted to confirmed; new volatile '" + result.text + "'");
    } else {
        volatileTranscript_ = result.text;
        const std::string reason = contextSeconds < config_.minContextForConfirmation
                                       ? "insufficient context (" + fixed(contextSeconds, 1) + "s)"
                                       : std::string("low confidence");
        logger_.debug("VOLATILE (" + StringUtils::decimalText(result.confidence) + "): " + reason + " - updated volatile '" + result.text + "'");
    }
}

std::string StreamingAsrManager::finish() {
    logger_.info("Finishing streaming ASR...");
    endInput();
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(recognizerThread_);
    }
    if (thread.joinable()) thread.join();
    std::string text;
    {
        std::lock_guard lock(mutex_);
        // The text of every token of the stream, which keeps windows that were replaced while
        // volatile, with each rescored window's text in place of its tokens. (The transcripts
        // alone would lose a rescored window that a later unconfirmed one replaced.)
        if (recognizer_ && (!accumulatedTokens_.empty() || !rescoredWindows_.empty())) {
            text = textWithRescoredWindows(*recognizer_);
        } else {
            text = joinNonEmpty(confirmedTranscript_, volatileTranscript_);
        }
    }
    logger_.info("Final transcription: " + std::to_string(foundation::UnicodeText::characters(text).size()) + " characters");
    return text;
}

std::string StreamingAsrManager::textWithRescoredWindows(const StreamingChunkRecognizer& recognizer) const {
    std::string text;
    std::size_t decodedUpTo = 0;
    const auto decodeUpTo = [&](std::size_t end) {
        if (end <= decodedUpTo) return;
        const std::vector<int> tokens(accumulatedTokens_.begin() + static_cast<std::ptrdiff_t>(decodedUpTo),
                                      accumulatedTokens_.begin() + static_cast<std::ptrdiff_t>(end));
        text = joinNonEmpty(text, recognizer.text(tokens));
        decodedUpTo = end;
    };
    for (const auto& window : rescoredWindows_) {
        decodeUpTo(window.tokensBegin);
        text = joinNonEmpty(text, window.text);
        decodedUpTo = std::max(decodedUpTo, window.tokensEnd);
    }
    decodeUpTo(accumulatedTokens_.size());
    return text;
}

void StreamingAsrManager::reset() {
    std::shared_ptr<StreamingChunkRecognizer> recognizer;
    AudioSource source;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
        processedChunks_ = 0;
        startTime_ = std::chrono::system_clock::now();
        sampleBuffer_.clear();
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
        recognizer = recognizer_;
        source = audioSource_;
    }
    if (recognizer) recognizer->resetDecoderState(source);
    std::lock_guard lock(mutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    rescoredWindows_.clear();
    logger_.info(std::string("StreamingAsrManager reset for source: ") + audioSourceName(source));
}

void StreamingAsrManager::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    endInput();
    std::optional<AsyncStream<StreamingTranscriptionUpdate>::Continuation> writer;
    {
        std::lock_guard lock(updates_->mutex);
        writer = std::move(updates_->writer);
        updates_->writer.reset();
        updates_->id = nullptr;
    }
    if (writer) writer->finish();
    logger_.info("StreamingAsrManager cancelled");
}

void StreamingAsrManager::attemptErrorRecovery(std::exception_ptr error) {
    logger_.warning("Attempting error recovery for: " + describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const StreamingAsrError& streamingError) {
        using Case = StreamingAsrError::Case;
        switch (streamingError.errorCase()) {
            case Case::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); return;
            case Case::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); return;
            case Case::audioConversionFailed: logger_.info("Recovering from audio conversion error"); return;
            case Case::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                recoverFromModelError();
                return;
            case Case::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); return;
            case Case::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); return;
            case Case::bufferOverflow: logger_.info("Buffer overflow handled automatically"); return;
        }
    } catch (...) {
        recoverFromModelError();
    }
}

void StreamingAsrManager::recoverFromModelError() {
    std::shared_ptr<StreamingChunkRecognizer> recognizer;
    RecognizerLoader loader;
    AudioSource source;
    {
        std::lock_guard lock(mutex_);
        recognizer = recognizer_;
        loader = loader_;
        source = audioSource_;
    }
    if (!recognizer) return;
    try {
        recognizer->resetDecoderState(source);
        logger_.info("Successfully reset decoder state during error recovery");
        return;
    } catch (...) {
        logger_.error("Failed to reset decoder state during recovery: " + describe(std::current_exception()));
    }
    try {
        if (!loader) throw std::runtime_error("no way to reload the models");
        auto rebuilt = loader();
        std::lock_guard lock(mutex_);
        recognizer_ = std::move(rebuilt);
        logger_.info("Successfully reinitialized ASR manager during error recovery");
    } catch (...) {
        logger_.error("Failed to reinitialize ASR manager during recovery: " + describe(std::current_exception()));
    }
}

std::string StreamingAsrManager::volatileTranscript() const {
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

std::optional<ContextBiasingConstants::VocabSizeConfig> StreamingAsrManager::vocabSizeConfig() const {
    std::lock_guard lock(mutex_);
    return boosting_.sizeConfig;
}

AudioSource StreamingAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

}  // namespace sonaric
