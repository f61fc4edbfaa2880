#pragma once

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Platform/CoreML/MLModelConfiguration.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Sonaric/ASR/PredictionModel.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Features/NeMoMelSpectrogram.hpp"
#include "Sonaric/Streaming/RnntDecoder.hpp"
#include "Sonaric/Streaming/StreamingChunkSize.hpp"
#include "Sonaric/Streaming/Tokenizer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// Live transcription with a cache-aware streaming transducer that also predicts the end of
/// an utterance. Audio (any format) is converted to 16 kHz mono and cut into overlapping
/// chunks; each chunk's log-mel features go through the streaming encoder with the caches the
/// previous chunk returned, and its valid encoder frames through the RNNT decoder. The partial
/// callback gets the text after every chunk that produced tokens; the end-of-utterance
/// callback fires once when the model has predicted an end of utterance without new tokens for
/// `eouDebounceMs` of processed audio.
///
/// The model folder holds "streaming_encoder.mlmodelc", "decoder.mlmodelc",
/// "joint_decision.mlmodelc" and "vocab.json".
///
/// Operations are serialised; callbacks run on the calling thread right after the chunk step
/// that triggered them, before the next chunk, outside the manager's lock, so a callback may
/// call the manager.
class StreamingEouAsrManager {
public:
    using TextCallback = std::function<void(const std::string&)>;

    static constexpr int sampleRate = 16000;
    static constexpr int hopLength = 160;

    explicit StreamingEouAsrManager(coreml::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                                    bool debugFeatures = false);
    StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
    StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

    void setEouCallback(TextCallback callback);
    void setPartialCallback(TextCallback callback);

    /// Loads the three models and the vocabulary. Throws the load errors (MLModelError) and the
    /// vocabulary's, and AsrModelsError::loadingFailed when a model lacks a feature this
    /// recogniser feeds or reads.
    void loadModels(const std::filesystem::path& modelDir);
    /// Installs models directly (tests script their own behind PredictionModel).
    void installModels(std::shared_ptr<PredictionModel> encoder, std::shared_ptr<PredictionModel> decoder,
                       std::shared_ptr<PredictionModel> joint, std::shared_ptr<Tokenizer> tokenizer);

    /// Converts and buffers; recognises nothing. Throws the conversion error, and
    /// ASRError::invalidAudioData for samples that are not finite (nothing is appended then).
    void appendAudio(const audio::AudioPCMBuffer& buffer);
    /// Appends and recognises every complete chunk; returns the empty text (the text reaches
    /// the caller through the callbacks and finish()). A failed chunk stays buffered.
    std::string process(const audio::AudioPCMBuffer& buffer);
    /// The same for 16 kHz mono samples.
    std::string process(const std::vector<float>& samples);
    /// Recognises what is buffered (the last chunk padded with zeros) and returns, and clears,
    /// the text of all accumulated tokens; without a tokenizer the empty text.
    std::string finish();
    /// Back to the state right after loading; never fails.
    void reset();
    /// Appends `seconds` of zeros without recognising them; throws std::invalid_argument for a
    /// negative or non-finite number.
    void injectSilence(double seconds);
    /// Writes {"mel_features": [...], "count": n} (pretty-printed).
    void saveDebugFeatures(const std::filesystem::path& url) const;

    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool eouDetected() const;
    const coreml::MLModelConfiguration& configuration() const { return configuration_; }
    bool debugFeatures() const { return debugFeatures_; }
    int eouDebounceMs() const;
    void setEouDebounceMs(int milliseconds);
    /// Samples buffered and not yet consumed.
    std::size_t bufferedSamples() const;
    int processedChunks() const;
    std::vector<int> accumulatedTokenIds() const;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;
    struct PendingCalls;

    void appendChecked(std::vector<float> samples);
    void processChunk(const std::vector<float>& chunk, PendingCalls& pending);
    void processChunkHere(const std::vector<float>& chunk, PendingCalls& pending);
    void resetCaches();
    /// Each renewed-cache output's name and the cache it replaces.
    std::vector<std::pair<std::string, std::shared_ptr<coreml::MLMultiArray>*>> cacheSlots();

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    int processedChunks_ = 0;
    std::shared_ptr<PredictionModel> streamingEncoder_;
    std::shared_ptr<PredictionModel> decoder_;
    std::shared_ptr<PredictionModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::shared_ptr<Tokenizer> tokenizer_;
    NeMoMelSpectrogram melProcessor_;
    StreamingChunkSize chunkSize_;
    std::vector<float> audioBuffer_;
    std::vector<int> accumulatedTokenIds_;
    bool eouDetected_ = false;
    TextCallback eouCallback_;
    TextCallback partialCallback_;
    int eouDebounceMs_ = 1280;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    coreml::MLModelConfiguration configuration_;
    bool debugFeatures_ = false;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<coreml::MLMultiArray> preCache_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastChannel_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastTime_;
    std::shared_ptr<coreml::MLMultiArray> cacheLastChannelLen_;
    /// The encoder writes each chunk's renewed caches into these (output backings) instead of
    /// allocating them; a chunk that decodes swaps them with the caches above, so a failed
    /// chunk still runs again from the caches it started with. Only for outputs the encoder
    /// declares with the cache's own shape.
    std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> cacheBackings_;
};

}  // namespace sonaric
