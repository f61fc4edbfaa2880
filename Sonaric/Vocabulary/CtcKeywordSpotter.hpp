#pragma once

#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "Sonaric/Vocabulary/CustomVocabularyContext.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace coreml {
class MLMultiArray;
}

namespace sonaric {

/// CTC log-probabilities of a recording: one row of class log-probabilities per frame.
struct CtcLogProbResult {
    std::vector<std::vector<float>> logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
};

/// Finds vocabulary terms in per-frame CTC log-probabilities by constrained alignment of each
/// term's token sequence, and scores a token sequence inside a window of frames for the rescorer.
class CtcKeywordSpotter {
public:
    /// Computes the log-probabilities of 16 kHz mono samples; throws on model failure.
    using LogProbSource = std::function<CtcLogProbResult(const std::vector<float>&)>;

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;
        int totalFrames = 0;
        int startFrame = 0;
        int endFrame = 0;
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        std::vector<std::vector<float>> logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    struct KeywordCandidate {
        float score = 0;
        int startFrame = 0;
        int endFrame = 0;
        bool operator==(const KeywordCandidate&) const = default;
    };

    /// (T + 1) × (N + 1) matrices, row-major.
    struct KeywordAlignment {
        int rows = 0;
        int columns = 0;
        std::vector<float> scores;
        std::vector<int> startFrames;
        std::vector<int> endFrames;
        float score(int t, int j) const { return scores[static_cast<std::size_t>(t) * columns + j]; }
        int start(int t, int j) const { return startFrames[static_cast<std::size_t>(t) * columns + j]; }
        int end(int t, int j) const { return endFrames[static_cast<std::size_t>(t) * columns + j]; }
    };

    struct WindowScore {
        int startFrame = 0;
        int endFrame = 0;
        float score = 0;
    };

    CtcKeywordSpotter(LogProbSource source, int blankId);
    /// Over the CTC models; `blankId` is the number of entries of the models' vocabulary.
    CtcKeywordSpotter(const CtcModels& models, int blankId);

    int blankId() const { return blankId_; }

    /// Log-probabilities of the samples and, per vocabulary term long enough and with tokens,
    /// the places its tokens align with a normalised score above the threshold.
    SpotKeywordsResult spotKeywords(const std::vector<float>& samples, const CustomVocabularyContext& vocabulary,
                                    std::optional<float> minScore = std::nullopt) const;

    /// Best alignment of the whole sequence inside frames [startFrame, endFrame), per
    /// non-wildcard token; minus infinity for no tokens or a window shorter than the sequence.
    static WindowScore scoreWindow(const std::vector<std::vector<float>>& logProbs, const std::vector<int>& tokenIds,
                                   int startFrame, int endFrame);

    /// Each token takes at least one frame; other frames cost nothing; a wildcard (-1) matches
    /// any stretch. Ids outside a row (other negatives, or past the row's classes) never match.
    /// Rows [first, last) of `logProbs` are aligned.
    static KeywordAlignment alignKeyword(const std::vector<std::vector<float>>& logProbs, const std::vector<int>& tokenIds,
                                         std::size_t first = 0, std::size_t last = static_cast<std::size_t>(-1));

    static std::vector<KeywordCandidate> findKeywordCandidates(const std::vector<std::vector<float>>& logProbs,
                                                               const std::vector<int>& tokenIds, bool mergeOverlapping,
                                                               float minScore);

    static int nonWildcardTokenCount(const std::vector<int>& tokenIds);

    // Log-probabilities from the CTC models: audio longer than the models' fixed input is cut
    // into overlapping chunks whose shared frames are averaged.
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t chunkOverlapSamples = 32000;
    static constexpr int sampleRate = 16000;

    struct ChunkRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const ChunkRange&) const = default;
    };
    /// [0, L), [S, S + L), ... with stride S = L - overlap, the last one ending at `sampleCount`.
    static std::vector<ChunkRange> planChunks(std::int64_t sampleCount);
    /// Appends the chunks' rows; the first `overlap` frames of each later chunk are averaged with
    /// the tail so far instead of appended.
    static CtcLogProbResult mergeChunkLogProbs(const std::vector<CtcLogProbResult>& chunks, std::int64_t sampleCount);
    /// Keeps the rows that cover real samples of a chunk of `sampleCount` (at least one row).
    static void trimToValidFrames(std::vector<std::vector<float>>& rows, std::int64_t sampleCount);
    static void logSoftmax(std::vector<float>& row, float temperature);
    /// Rows of the CTC head output, [1, frames, classes] or [1, classes, 1, frames]; throws
    /// ASRError::processingFailed for any other rank.
    /// One pass of both models over at most maxModelSamples samples. Throws
    /// ASRError::processingFailed for missing or malformed outputs and the models' errors.
    static CtcLogProbResult computeChunkLogProbs(const CtcModels& models, const std::vector<float>& samples,
                                                 int blankId, float temperature = ContextBiasingConstants::ctcTemperature,
                                                 float blankBias = ContextBiasingConstants::blankBias);
    /// A recording of any length, in overlapping chunks.
    static CtcLogProbResult computeLogProbs(const CtcModels& models, const std::vector<float>& samples, int blankId);
    static std::vector<std::vector<float>> extractLogProbs(const coreml::MLMultiArray& output, float temperature,
                                                           float blankBias, int blankId);

private:
    LogProbSource source_;
    int blankId_;
};

}  // namespace sonaric
