#pragma once

#include "Sonaric/ASR/ASRConfig.hpp"
#include "Sonaric/ASR/ASRResult.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/ASR/TdtDecoderState.hpp"
#include "Sonaric/ASR/VocabularyBoosting.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diagnostics/ProgressEmitter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace audio {
class AudioPCMBuffer;
}

namespace sonaric {

/// The offline Parakeet token-and-duration transducer recogniser: one WindowRecognizer (the
/// models, the vocabulary and one decoder state per audio source), optional vocabulary boosting
/// and a progress emitter for long transcriptions.
///
/// Up to 240000 samples (15 s at 16 kHz) are transcribed in one pass through one padded window;
/// longer audio in overlapping chunks. Every successful transcription leaves both decoder states
/// freshly initialised, so dictations do not influence each other. Streaming windows are the
/// WindowRecognizer's own (StreamingChunkRecognizer).
///
/// Operations block and are serialised: calls from several threads run one after another.
class AsrManager {
public:
    /// Similarity threshold and boost weight of vocabulary rescoring, chosen by vocabulary size.
    struct VocabSizeConfig {
        float minSimilarity = 0.5f;
        float cbw = 3.0f;
    };

    static constexpr std::int64_t windowSamples = WindowRecognizer::windowSamples;
    static constexpr std::int64_t samplesPerFrame = WindowRecognizer::samplesPerFrame;
    static constexpr std::int64_t minimumSamples = 16000;

    /// Throws std::invalid_argument for a configuration with a validationError().
    explicit AsrManager(ASRConfig config = ASRConfig::defaults());
    ~AsrManager();
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    /// Installs (or replaces) the models and their vocabulary. Checks and runs nothing.
    void initialize(const AsrModels& models);
    /// Encoder, decoder and joint present, and the preprocessor too when a model set is installed.
    bool isAvailable() const;
    /// The progress of transcriptions longer than 240000 samples (fractions 0 to 1).
    ProgressEmitter::Stream transcriptionProgressStream();

    /// Transcribes 16 kHz mono samples with the decoder state of `source`. Throws
    /// ASRError::notInitialized without models, ASRError::invalidAudioData for fewer than
    /// 16000 samples or samples that are not finite numbers, and model errors unchanged.
    ASRResult transcribe(const std::vector<float>& samples, AudioSource source);
    /// Converts the buffer (any format) to 16 kHz mono first; conversion errors are rethrown.
    ASRResult transcribe(const audio::AudioPCMBuffer& buffer, AudioSource source);
    /// Converts the file; files longer than `streamingThreshold` samples after resampling take
    /// the disk-backed path (when streaming is enabled), where `source` has no effect.
    ASRResult transcribe(const std::filesystem::path& url, AudioSource source);
    /// Transcribes a long file chunk by chunk from a temporary memory-mapped sample file.
    ASRResult transcribeDiskBacked(const std::filesystem::path& url);

    /// Initialise both stored states, or that of `source` (WindowRecognizer::initializeDecoderState).
    /// ASRError::notInitialized without a decoder model.
    void resetDecoderState();
    void resetDecoderState(AudioSource source);
    /// Replaces both states by zeroed ones (no prediction).
    void clearDecoderStates();
    /// Drops the four models, zeroes both states and disables vocabulary boosting.
    void cleanup();

    /// Rescores every transcription from now on towards `vocabulary`: a keyword spotter over the
    /// CTC models (blank id = the size of their vocabulary), thresholds chosen by the number of
    /// terms (up to 10 terms 0.5 / 3.0, more 0.6 / 2.5), and a rescorer with the CTC tokenizer of
    /// the models' folder (config: default when none). Called again, it replaces the vocabulary.
    /// The vocabulary, the spotter, the thresholds and the rescorer take effect together, once
    /// the tokenizer is loaded (it is read without the lock held); until then the earlier
    /// boosting, or none, goes on unchanged. A term whose ctcTokenIds lie outside the models'
    /// vocabulary is refused first (std::invalid_argument), and when the tokenizer cannot be
    /// loaded its error (CtcTokenizer::Error) is thrown: either way nothing changes. A change made
    /// while the tokenizer loads (disableVocabularyBoosting, cleanup, another configuration) is
    /// the newer one and stays: this call then installs nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    /// Installs ready-made boosting (see VocabularyBoosting), with the thresholds of its term
    /// count; a null one disables boosting.
    void configureVocabularyBoosting(std::shared_ptr<VocabularyBoosting> boosting);
    void disableVocabularyBoosting();

    /// One pass (or the chunked path above 240000 samples) with the given state.
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState);
    /// Rescoring towards the custom vocabulary, when boosting is configured; never throws.
    ASRResult applyVocabularyRescoring(const ASRResult& result, const std::vector<float>& samples);

    // --- Read access. ---

    const ASRConfig& config() const { return recognizer_.config(); }
    const AppLogger& logger() const { return logger_; }
    /// Copies, taken under the lock `initialize` holds while it replaces them.
    AsrModels::Vocabulary vocabulary() const;
    std::optional<AsrModels> asrModels() const;
    /// The stored decoder state of a source (its arrays are shared with any copy).
    TdtDecoderState& decoderState(AudioSource source);
    ProgressEmitter& progressEmitter() { return *progressEmitter_; }
    const std::optional<VocabSizeConfig>& vocabSizeConfig() const { return vocabSizeConfig_; }

private:
    // The ...Locked members expect mutex_ held: public members lock once and call them, so the
    // mutex never needs to be taken twice by one thread.
    ASRResult transcribeWithStateLocked(const std::vector<float>& samples, TdtDecoderState& decoderState);
    ASRResult applyVocabularyRescoringLocked(const ASRResult& result, const std::vector<float>& samples);
    void disableVocabularyBoostingLocked();
    void installBoostingLocked(std::shared_ptr<VocabularyBoosting> boosting);
    void reinitializeAfterSuccess();

    mutable std::mutex mutex_;
    AppLogger logger_{"ASR"};
    WindowRecognizer recognizer_;
    AudioConverter audioConverter_;
    std::shared_ptr<ProgressEmitter> progressEmitter_;
    std::shared_ptr<VocabularyBoosting> vocabularyBoosting_;
    std::optional<VocabSizeConfig> vocabSizeConfig_;
    std::uint64_t boostingChanges_ = 0;  // counts every change of the boosting, so a slow load knows it was overtaken
};

}  // namespace sonaric
