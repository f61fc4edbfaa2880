#pragma once

#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Tokenizers/PieceVocabulary.hpp"
#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/ASR/StreamingChunkRecognizer.hpp"
#include "Sonaric/ASR/TdtDecoderState.hpp"
#include "Sonaric/ASR/TdtHypothesis.hpp"
#include "Sonaric/ASR/TokenTiming.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonaric {

/// The Parakeet recogniser of one model window: the four models and the vocabulary, one decoder
/// state per audio source, one padded window of samples to tokens and their timings, and tokens
/// to a result. Whole-file and chunked transcription (AsrManager, ChunkProcessor) decode through
/// it, and it serves streaming windows itself.
///
/// The streaming calls (the StreamingChunkRecognizer ones) serialise themselves. The others are
/// not synchronised: an owner that shares the recogniser between threads (AsrManager) runs one
/// call at a time.
class WindowRecognizer : public StreamingChunkRecognizer {
public:
    static constexpr std::int64_t windowSamples = 240000;
    static constexpr std::int64_t samplesPerFrame = 1280;

    /// `logger` is the owner's, so that messages keep their category. Throws std::invalid_argument
    /// for a configuration with a validationError().
    explicit WindowRecognizer(ASRConfig config = ASRConfig::defaults(), AppLogger logger = AppLogger("ASR"));
    WindowRecognizer(const WindowRecognizer&) = delete;
    WindowRecognizer& operator=(const WindowRecognizer&) = delete;

    /// Pads samples into a window: aligned up to whole encoder frames when that still fits the
    /// window, then zero-filled to the window length. Returns the number of samples that count
    /// as audio.
    static std::int64_t padToWindow(std::vector<float>& samples, bool alignToFrames);

    /// Installs (or replaces) the models and their vocabulary.
    void install(const AsrModels& models);
    /// Drops the four models (the vocabulary and the installed set stay).
    void dropModels();
    /// Encoder, decoder and joint present, and the preprocessor too when a model set is installed.
    bool isAvailable() const;

    /// Resets `state` and runs the prediction network once on token 0 from zero.
    /// ASRError::notInitialized without a decoder model.
    void initializeDecoderState(TdtDecoderState& state);
    /// The stored decoder state of a source (its arrays are shared with any copy).
    TdtDecoderState& decoderState(AudioSource source);
    /// Replaces both stored states by zeroed ones (no prediction).
    void clearDecoderStates();

    /// Preprocessor, encoder and decoder over one padded window. `sampleCount` is the number of
    /// samples of audio in it (default: all), `audioFrameCount` the frames of audio (default:
    /// sampleCount / 1280 rounded up). Returns the hypothesis and the encoder length. Throws
    /// ASRError::invalidAudioData for audio samples that are not finite numbers.
    std::pair<TdtHypothesis, int> runInference(const std::vector<float>& window, std::optional<std::int64_t> sampleCount,
                                               std::optional<int> audioFrameCount, TdtDecoderState& decoderState,
                                               int startAdjustment, bool isFinalChunk, int frameOffset);

    /// The text of the token ids (unknown ids and empty pieces skipped, word marks turned into
    /// spaces, trimmed of spaces and tabs) and the timings of the kept tokens.
    std::pair<std::string, std::vector<TokenTiming>> convertTokensToText(const std::vector<int>& tokenIds,
                                                                         const std::vector<TokenTiming>& timings) const;
    /// Timings from encoder-frame timestamps (80 ms per frame), sorted by time.
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& durations) const;
    /// The result of decoded tokens: their text, timings and mean confidence (clamped to 0.1...1;
    /// 0.1 for blank text, 0.5 with a warning when the confidences do not match the tokens).
    ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                             const std::vector<float>& confidences, const std::vector<int>& durations,
                             double duration, double processingTime) const;

    // --- Streaming windows. ---

    /// Initialises the stored state of `source` (see initializeDecoderState).
    void resetDecoderState(AudioSource source) override;
    /// Decodes one window with the stored state of `source`, carrying it to the next call, and
    /// removes the tokens it repeats from the end of `previousTokens`. A failed decode leaves the
    /// source's state reset.
    StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& window, AudioSource source,
                                                  const std::vector<int>& previousTokens, bool isLastChunk) override;
    /// assembleResult without token durations.
    ASRResult assembleResult(const std::vector<int>& tokenIds, const std::vector<int>& frames,
                             const std::vector<float>& confidences, double duration, double processingTime) const override;
    /// The text of the token ids (see convertTokensToText).
    std::string text(const std::vector<int>& tokenIds) const override;
    /// The models take one window of `windowSamples`.
    std::optional<std::int64_t> maximumWindowSamples() const override { return windowSamples; }
    /// The current ids without the run they repeat from the end of the previous ids, and the
    /// number of ids removed.
    std::pair<std::vector<int>, int> removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                  const std::vector<int>& current, int maxOverlap) const;

    const ASRConfig& config() const { return config_; }
    const AsrModels::Vocabulary& vocabulary() const { return pieces_.pieces(); }
    const std::optional<AsrModels>& asrModels() const { return asrModels_; }

private:
    std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(const PredictionModel& encoder,
                                                                   const std::shared_ptr<coreml::MLFeatureProvider>& output,
                                                                   const coreml::MLFeatureProvider& fallback) const;

    ASRConfig config_;
    AppLogger logger_;
    std::shared_ptr<PredictionModel> preprocessorModel_;
    std::shared_ptr<PredictionModel> encoderModel_;
    std::shared_ptr<PredictionModel> decoderModel_;
    std::shared_ptr<PredictionModel> jointModel_;
    std::optional<AsrModels> asrModels_;
    tokenizers::PieceVocabulary pieces_;
    coreml::MLPredictionOptions predictionOptions_;
    TdtDecoderState microphoneDecoderState_;
    TdtDecoderState systemDecoderState_;
    /// Held by the streaming calls.
    std::mutex streamMutex_;
};

}  // namespace sonaric
