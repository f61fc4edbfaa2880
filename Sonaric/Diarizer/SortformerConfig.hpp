#pragma once

namespace sonaric {

/// Model and streaming geometry of the streaming Sortformer diarizer. Lengths are in output
/// frames (one output frame covers `subsamplingFactor` mel frames, 0.08 s) unless named otherwise.
struct SortformerConfig {
    static constexpr int numSpeakers = 4;
    static constexpr int preEncoderDims = 512;
    static constexpr int subsamplingFactor = 8;

    int chunkLen = 6;
    int chunkLeftContext = 1;
    int chunkRightContext = 7;
    int fifoLen = 40;
    int spkcacheLen = 188;
    int spkcacheUpdatePeriod = 31;
    int spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;

    static constexpr int sampleRate = 16000;
    static constexpr int melWindow = 400;
    static constexpr int melStride = 160;
    static constexpr int melFeatures = 128;

    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;

    static constexpr int maxIndex = 99999;

    /// A configuration from its settable values, made consistent: `chunkLen` at least 1, the
    /// contexts and `fifoLen` at least 0, `spkcacheLen` at least (silence slots + 1) per speaker,
    /// and `spkcacheUpdatePeriod` within [chunkLen, fifoLen + chunkLen].
    static SortformerConfig clamped(int chunkLen, int chunkLeftContext, int chunkRightContext, int fifoLen,
                                    int spkcacheLen, int spkcacheUpdatePeriod, int spkcacheSilFramesPerSpk,
                                    bool debugMode = false, float silenceThreshold = 0.2f,
                                    float predScoreThreshold = 0.25f, float scoresBoostLatest = 0.05f,
                                    float strongBoostRate = 0.75f, float weakBoostRate = 1.5f,
                                    float minPosScoresRate = 0.5f);

    /// The standard preset (model "SortformerV2").
    static const SortformerConfig& defaults();
    /// Long chunks with a long look-ahead (model "SortformerNvidiaHighV2").
    static const SortformerConfig& nvidiaHighLatency();
    /// The standard window with a long FIFO (model "SortformerNvidiaLowV2").
    static const SortformerConfig& nvidiaLowLatency();

    /// Seconds covered by one output frame: 0.08.
    float frameDurationSeconds() const;
    /// Mel frames confirmed per model run.
    int chunkMelFrames() const { return subsamplingFactor * chunkLen; }
    /// Mel frames of one model input window, contexts included.
    int inputMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }

    /// Whether a model built for `other` runs this configuration: the same input window length,
    /// FIFO length and speaker-cache length (how the window splits into chunk and contexts does
    /// not matter to the model).
    bool isCompatible(const SortformerConfig& other) const;
};

}  // namespace sonaric
