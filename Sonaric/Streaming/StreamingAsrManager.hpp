#pragma once

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/ASR/AudioSource.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Streaming/StreamingAsrConfig.hpp"
#include "Sonaric/ASR/StreamingChunkRecognizer.hpp"
#include "Sonaric/Streaming/StreamingTranscriptionUpdate.hpp"
#include "Sonaric/Support/AsyncStream.hpp"
#include "Sonaric/Vocabulary/ContextBiasingConstants.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"
#include "Sonaric/Vocabulary/VocabularyRescorer.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sonaric {

/// Transcribes audio while it arrives: overlapping windows (left context, a centre chunk,
/// right context) of the incoming audio go through the Parakeet WindowRecognizer, which carries its
/// decoder state from window to window and drops tokens that repeat. Each window's text is
/// confirmed or volatile by its confidence and the audio received so far, and published as
/// one StreamingTranscriptionUpdate.
///
/// Audio buffers of any format are queued without limit by `streamAudio` and read by one
/// recognition thread; updates go to the stream last returned by `transcriptionUpdates`.
/// `finish`, `reset` and `cancel` may be called while a window is being recognised.
///
/// With vocabulary boosting configured, confirmed windows are rescored towards a custom
/// vocabulary before their text is sent.
class StreamingAsrManager {
public:
    using Buffer = std::shared_ptr<const audio::AudioPCMBuffer>;
    /// Makes a recogniser over freshly fetched models (used by `start(source)` and, when the
    /// decoder state cannot be reset, by error recovery).
    using RecognizerLoader = std::function<std::shared_ptr<StreamingChunkRecognizer>()>;

    /// Throws StreamingAsrError::invalidConfiguration for seconds that are not finite, negative
    /// or give a chunk of no samples.
    explicit StreamingAsrManager(StreamingAsrConfig config = StreamingAsrConfig::makeDefault());
    /// Ends the input and waits for the recognition thread.
    ~StreamingAsrManager();
    StreamingAsrManager(const StreamingAsrManager&) = delete;
    StreamingAsrManager& operator=(const StreamingAsrManager&) = delete;

    /// Fetches and loads the Parakeet v3 models, then as start(models, source).
    void start(AudioSource source = AudioSource::microphone);
    /// Creates the WindowRecognizer over the models, prepares the source's decoder state and
    /// starts recognition. Throws the recogniser's errors; StreamingAsrError::invalidConfiguration
    /// when a window would be longer than the models take, or streamAlreadyExists while the
    /// recognition of an earlier start still reads the input.
    void start(const AsrModels& models, AudioSource source = AudioSource::microphone);
    /// The same over any recogniser; `loader` rebuilds one when recovery needs it. A null
    /// recogniser throws StreamingAsrError::modelsNotLoaded.
    void start(std::shared_ptr<StreamingChunkRecognizer> recognizer, AudioSource source, RecognizerLoader loader = {});

    /// Queues the buffer and returns at once; dropped silently after finish or cancel.
    void streamAudio(Buffer buffer);
    void streamAudio(const audio::AudioPCMBuffer& buffer);
    /// A new stream of updates, which from now on receives them (an earlier one no longer does).
    AsyncStream<StreamingTranscriptionUpdate> transcriptionUpdates();

    /// Rescores every confirmed window from now on towards `vocabulary`: a keyword spotter over
    /// the CTC models (blank id = the size of their vocabulary), thresholds chosen by the number
    /// of terms, and a rescorer with the CTC tokenizer of the models' folder (config: default
    /// when none). May be called before or after start, and again to replace the vocabulary.
    /// The vocabulary, the spotter, the thresholds and the rescorer take effect together, once
    /// the tokenizer is loaded (it is read without the lock held); until then the earlier
    /// boosting, or none, goes on unchanged. When the tokenizer cannot be loaded its error is
    /// thrown and nothing changes. A term whose ctcTokenIds lie outside the models' vocabulary is
    /// refused first (std::invalid_argument). A configuration made while the tokenizer loads is
    /// the newer one and stays: this call then installs nothing. The text `finish` returns holds
    /// each rescored window's text in place of its tokens.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);
    /// The same with a spotter and a rescorer of the caller's.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, std::shared_ptr<const CtcKeywordSpotter> spotter,
                                     VocabularyRescorer rescorer);

    /// Ends the input, waits until everything queued is transcribed and returns the final text.
    std::string finish();
    /// Clears transcripts, buffers and counters and resets the source's decoder state (its
    /// failure is thrown after the rest is cleared). A window in flight is discarded.
    void reset();
    /// Ends the input, stops reading what is still queued and ends the update stream. What is
    /// already buffered is still flushed into the transcripts. Never fails.
    void cancel();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    /// The thresholds rescoring uses now, chosen by the size of the vocabulary; none without boosting.
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;
    AudioSource source() const;
    const StreamingAsrConfig& config() const { return config_; }

    /// The window length the recogniser must accept for this configuration.
    std::int64_t longestWindowSamples() const;

private:
    struct UpdateSink;
    using Clock = std::chrono::steady_clock;

    /// What a window is transcribed with, taken in the same locked step as its samples, so a
    /// reset after it is always seen as one.
    struct WindowContext {
        std::shared_ptr<StreamingChunkRecognizer> recognizer;
        std::vector<int> previousTokens;
        AudioSource source = AudioSource::microphone;
        std::uint64_t generation = 0;
    };
    /// The boosting state a window's rescoring reads.
    struct Boosting {
        std::shared_ptr<const CustomVocabularyContext> vocabulary;
        std::shared_ptr<const CtcKeywordSpotter> spotter;
        std::shared_ptr<const VocabularyRescorer> rescorer;
        std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
    };

    void recognitionLoop();
    void appendSamplesAndProcess(const std::vector<float>& samples);
    void flushRemainingAudio();
    WindowContext windowContextLocked() const;
    void processWindow(std::vector<float> window, std::int64_t windowStartSample, bool isLastChunk, const WindowContext& context);
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                              const std::vector<TokenTiming>& tokenTimings,
                                                                              const std::vector<float>& audioSamples,
                                                                              const Boosting& boosting) const;
    /// Counts a configuration of boosting and returns its number.
    std::uint64_t nextBoostingChange();
    /// Installs the vocabulary, the spotter, its thresholds and the rescorer of configuration
    /// `change` together, unless a newer configuration was made meanwhile.
    void installBoosting(const CustomVocabularyContext& vocabulary, std::shared_ptr<const CtcKeywordSpotter> spotter,
                         VocabularyRescorer rescorer, std::uint64_t change);
    void updateTranscriptState(const ASRResult& result, bool isConfirmed, double contextSeconds);
    void attemptErrorRecovery(std::exception_ptr error);
    void recoverFromModelError();
    void endInput();
    std::string textWithRescoredWindows(const StreamingChunkRecognizer& recognizer) const;

    /// A window whose rescored text stands for accumulatedTokens_[tokensBegin, tokensEnd).
    struct RescoredWindow {
        std::size_t tokensBegin;
        std::size_t tokensEnd;
        std::string text;
    };

    AppLogger logger_{"StreamingASR"};
    AudioConverter audioConverter_;
    const StreamingAsrConfig config_;
    const StreamingAsrConfig::Samples samples_;
    std::optional<AsyncStream<Buffer>> inputSequence_;
    std::optional<AsyncStream<Buffer>::Continuation> inputBuilder_;
    std::shared_ptr<UpdateSink> updates_;

    mutable std::mutex mutex_;
    std::shared_ptr<StreamingChunkRecognizer> recognizer_;
    RecognizerLoader loader_;
    Boosting boosting_;
    std::uint64_t boostingChanges_ = 0;  // counts every configuration, so a slow one knows it was overtaken
    std::thread recognizerThread_;
    bool taskRunning_ = false;
    bool cancelled_ = false;
    AudioSource audioSource_ = AudioSource::microphone;
    /// Changes with every reset: a window that started before it is discarded.
    std::uint64_t generation_ = 0;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<RescoredWindow> rescoredWindows_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
};

}  // namespace sonaric
