#include "Sonaric/Streaming/StreamingEouAsrManager.hpp"

#include "Platform/Compute/OnCallingThread.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/AsrModelsError.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

namespace sonaric {

using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t cacheLayers = 17;
constexpr std::int64_t attentionContext = 70;
constexpr std::int64_t modelWidth = 512;
constexpr std::int64_t convolutionCache = 8;
constexpr std::int64_t melBands = 128;

std::shared_ptr<MLMultiArray> zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    array->fill(0);
    return array;
}

/// Checks that a model declares the features this recogniser feeds and reads, so a model of
/// another kind fails at load with a message naming what is missing.
void requireFeatures(const PredictionModel& model, const std::string& file, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs) {
    const auto& description = model.modelDescription();
    for (const auto& name : inputs) {
        if (!description.inputDescriptionsByName.count(name)) {
            throw AsrModelsError::loadingFailed(file + " has no input '" + name + "'");
        }
    }
    for (const auto& name : outputs) {
        if (!description.outputDescriptionsByName.count(name)) {
            throw AsrModelsError::loadingFailed(file + " has no output '" + name + "'");
        }
    }
}

}  // namespace

/// Callbacks due after a step, run once the lock is released.
struct StreamingEouAsrManager::PendingCalls {
    std::vector<std::pair<TextCallback, std::string>> calls;
    void run() {
        for (auto& [callback, text] : calls) callback(text);
    }
};

StreamingEouAsrManager::StreamingEouAsrManager(coreml::MLModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize), eouDebounceMs_(eouDebounceMs), configuration_(std::move(configuration)),
      debugFeatures_(debugFeatures) {
    logger_.info("Initialized with chunk size: " + std::to_string(geometry(chunkSize_).durationMs) +
                 "ms, EOU debounce: " + std::to_string(eouDebounceMs_) + "ms");
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
    Lock lock(mutex_);
    eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
    Lock lock(mutex_);
    partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const std::filesystem::path& modelDir) {
    Lock lock(mutex_);
    logger_.info("Loading CoreML models from " + modelDir.string() + "...");
    const auto load = [&](const char* file) { return PredictionModel::wrap(coreml::MLModel::load(modelDir / file, configuration_)); };
    auto encoder = load("streaming_encoder.mlmodelc");
    requireFeatures(*encoder, "streaming_encoder.mlmodelc",
                    {"audio_signal", "audio_length", "pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"},
                    {"encoded_output"});
    streamingEncoder_ = encoder;
    auto decoder = load("decoder.mlmodelc");
    requireFeatures(*decoder, "decoder.mlmodelc", {"targets", "target_length", "h_in", "c_in"}, {"decoder", "h_out", "c_out"});
    decoder_ = decoder;
    auto joint = load("joint_decision.mlmodelc");
    requireFeatures(*joint, "joint_decision.mlmodelc", {"encoder_step", "decoder_step"}, {"token_id"});
    joint_ = joint;
    tokenizer_ = std::make_shared<Tokenizer>(modelDir / "vocab.json");
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    resetCaches();
    audioBuffer_.clear();
    logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::installModels(std::shared_ptr<PredictionModel> encoder, std::shared_ptr<PredictionModel> decoder,
                                           std::shared_ptr<PredictionModel> joint, std::shared_ptr<Tokenizer> tokenizer) {
    Lock lock(mutex_);
    streamingEncoder_ = std::move(encoder);
    decoder_ = std::move(decoder);
    joint_ = std::move(joint);
    tokenizer_ = std::move(tokenizer);
    rnntDecoder_ = std::make_unique<RnntDecoder>(decoder_, joint_);
    resetCaches();
    audioBuffer_.clear();
}

void StreamingEouAsrManager::resetCaches() {
    const std::int64_t preCacheSize = geometry(chunkSize_).preCacheSize;
    preCache_ = zeros({1, melBands, preCacheSize});
    cacheLastChannel_ = zeros({cacheLayers, 1, attentionContext, modelWidth});
    cacheLastTime_ = zeros({cacheLayers, 1, modelWidth, convolutionCache});
    cacheLastChannelLen_ = zeros({1}, MLMultiArrayDataType::int32);
    cacheBackings_.clear();
    if (!streamingEncoder_) return;
    const auto& outputs = streamingEncoder_->modelDescription().outputDescriptionsByName;
    for (const auto& [name, cache] : cacheSlots()) {
        const auto declared = outputs.find(name);
        if (declared == outputs.end() || !declared->second.multiArrayConstraint ||
            declared->second.multiArrayConstraint->shape != (*cache)->shape()) {
            continue;
        }
        cacheBackings_[name] = zeros((*cache)->shape(), (*cache)->dataType());
    }
}

std::vector<std::pair<std::string, std::shared_ptr<MLMultiArray>*>> StreamingEouAsrManager::cacheSlots() {
    return {{"new_pre_cache", &preCache_},
            {"new_cache_last_channel", &cacheLastChannel_},
            {"new_cache_last_time", &cacheLastTime_},
            {"new_cache_last_channel_len", &cacheLastChannelLen_}};
}

void StreamingEouAsrManager::appendChecked(std::vector<float> samples) {
    if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); })) {
        throw ASRError::invalidAudioData();
    }
    Lock lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingEouAsrManager::appendAudio(const audio::AudioPCMBuffer& buffer) {
    appendChecked(audioConverter_.resampleBuffer(buffer));
}

std::string StreamingEouAsrManager::process(const audio::AudioPCMBuffer& buffer) {
    return process(audioConverter_.resampleBuffer(buffer));
}

std::string StreamingEouAsrManager::process(const std::vector<float>& samples) {
    appendChecked(samples);
    const auto& g = geometry(chunkSize_);
    while (true) {
        PendingCalls pending;
        {
            Lock lock(mutex_);
            if (audioBuffer_.size() < static_cast<std::size_t>(g.chunkSamples)) break;
            std::vector<float> chunk(audioBuffer_.begin(), audioBuffer_.begin() + g.chunkSamples);
            processChunk(chunk, pending);
            audioBuffer_.erase(audioBuffer_.begin(),
                               audioBuffer_.begin() + std::min<std::size_t>(audioBuffer_.size(), g.shiftSamples));
        }
        // Each chunk's callbacks run before the next chunk, outside the lock.
        pending.run();
    }
    return {};
}

void StreamingEouAsrManager::processChunk(const std::vector<float>& chunk, PendingCalls& pending) {
    // A chunk's products have a few rows: split over the pool, they wait on its workers longer
    // than they compute (three times longer on a busy machine), so a chunk runs on this thread
    // alone and leaves the other cores free.
    compute::onCallingThread([&] { processChunkHere(chunk, pending); });
}

void StreamingEouAsrManager::processChunkHere(const std::vector<float>& chunk, PendingCalls& pending) {
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ || !rnntDecoder_) {
        throw ASRError::notInitialized();
    }
    const auto& g = geometry(chunkSize_);
    auto features = melProcessor_.computeFlatCentered(chunk, 0.0f);
    auto signal = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, melBands, features.numFrames}, MLMultiArrayDataType::float32);
    signal->copyFrom(features.mel.data());
    auto length = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    length->fill(features.melLength);
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), features.mel.begin(), features.mel.end());

    const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<MLMultiArray>>{
        {"audio_signal", signal},
        {"audio_length", length},
        {"pre_cache", preCache_},
        {"cache_last_channel", cacheLastChannel_},
        {"cache_last_time", cacheLastTime_},
        {"cache_last_channel_len", cacheLastChannelLen_}});
    coreml::MLPredictionOptions options;
    options.outputBackings = cacheBackings_;
    auto output = streamingEncoder_->prediction(input, options);
    const auto array = [&](const char* name) -> std::shared_ptr<MLMultiArray> {
        auto value = output->featureValue(name);
        return value ? value->multiArrayValue() : nullptr;
    };
    auto encoded = array("encoded_output");
    if (!encoded) throw ASRError::processingFailed("Missing encoder output");
    // The caches advance only with a chunk that decoded: a failed chunk stays buffered and is
    // run again from the same caches.
    auto decoded = rnntDecoder_->decode(*encoded, 0, g.validOutputLen, false);
    for (const auto& [name, cache] : cacheSlots()) {
        auto value = array(name.c_str());
        if (!value) continue;
        auto backing = cacheBackings_.find(name);
        if (backing != cacheBackings_.end() && backing->second == value) {
            backing->second = std::move(*cache);   // the old cache takes the next chunk's output
        }
        *cache = std::move(value);
    }

    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
    if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) {
        pending.calls.emplace_back(partialCallback_, tokenizer_->decode(accumulatedTokenIds_));
    }
    totalSamplesProcessed_ += g.shiftSamples;
    if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
        eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_) {
        eouFirstDetectedAt_ = totalSamplesProcessed_;
        logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    if (eouFirstDetectedAt_) {
        const std::int64_t elapsed = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / sampleRate;
        if (elapsed >= eouDebounceMs_ && !eouDetected_) {
            eouDetected_ = true;
            logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " + std::to_string(elapsed) +
                         "ms silence");
            if (eouCallback_ && tokenizer_) pending.calls.emplace_back(eouCallback_, tokenizer_->decode(accumulatedTokenIds_));
        }
    }
    ++processedChunks_;
}

std::string StreamingEouAsrManager::finish() {
    const auto& g = geometry(chunkSize_);
    // Every buffered sample is recognised: the last chunk is padded with zeros.
    while (true) {
        PendingCalls pending;
        {
            Lock lock(mutex_);
            if (audioBuffer_.empty()) break;
            const bool last = audioBuffer_.size() <= static_cast<std::size_t>(g.chunkSamples);
            std::vector<float> chunk(audioBuffer_.begin(),
                                     audioBuffer_.begin() + std::min<std::size_t>(audioBuffer_.size(), g.chunkSamples));
            chunk.resize(g.chunkSamples, 0.0f);
            processChunk(chunk, pending);
            if (last) {
                audioBuffer_.clear();
            } else {
                audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + g.shiftSamples);
            }
        }
        pending.run();
    }
    Lock lock(mutex_);
    if (!tokenizer_) return {};
    std::string text = tokenizer_->decode(accumulatedTokenIds_);
    accumulatedTokenIds_.clear();
    return text;
}

void StreamingEouAsrManager::reset() {
    Lock lock(mutex_);
    audioBuffer_.clear();
    debugFeatureBuffer_.clear();
    accumulatedTokenIds_.clear();
    eouDetected_ = false;
    eouFirstDetectedAt_.reset();
    totalSamplesProcessed_ = 0;
    try {
        resetCaches();
    } catch (...) {
        // The old caches stay; reset itself never fails.
    }
    if (rnntDecoder_) rnntDecoder_->reset();
    processedChunks_ = 0;
}

void StreamingEouAsrManager::injectSilence(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) {
        throw std::invalid_argument("Silence must be a finite, non-negative number of seconds");
    }
    Lock lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), static_cast<std::size_t>(seconds * sampleRate), 0.0f);
}

void StreamingEouAsrManager::saveDebugFeatures(const std::filesystem::path& url) const {
    Lock lock(mutex_);
    nlohmann::json json{{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
    std::ofstream file(url, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("Cannot write " + url.string());
    file << json.dump(2);
    if (!file.flush()) throw std::runtime_error("Cannot write " + url.string());
    logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + url.string());
}

bool StreamingEouAsrManager::eouDetected() const {
    Lock lock(mutex_);
    return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
    Lock lock(mutex_);
    return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
    Lock lock(mutex_);
    eouDebounceMs_ = milliseconds;
}

std::size_t StreamingEouAsrManager::bufferedSamples() const {
    Lock lock(mutex_);
    return audioBuffer_.size();
}

int StreamingEouAsrManager::processedChunks() const {
    Lock lock(mutex_);
    return processedChunks_;
}

std::vector<int> StreamingEouAsrManager::accumulatedTokenIds() const {
    Lock lock(mutex_);
    return accumulatedTokenIds_;
}

}  // namespace sonaric
