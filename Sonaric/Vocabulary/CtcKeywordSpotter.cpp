#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"

#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLMultiArray.hpp"
#include "Platform/CoreML/MLPredictionOptions.hpp"
#include "Platform/Foundation/UnicodeText.hpp"
#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/Support/VectorMath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonaric {

namespace {
constexpr float lowest = -3.4028235e38f;
}

CtcKeywordSpotter::CtcKeywordSpotter(LogProbSource source, int blankId) : source_(std::move(source)), blankId_(blankId) {}

CtcKeywordSpotter::CtcKeywordSpotter(const CtcModels& models, int blankId)
    : source_([models, blankId](const std::vector<float>& samples) {
          return static_cast<std::int64_t>(samples.size()) <= maxModelSamples ? computeChunkLogProbs(models, samples, blankId)
                                                                              : computeLogProbs(models, samples, blankId);
      }),
      blankId_(blankId) {}

CtcLogProbResult CtcKeywordSpotter::computeChunkLogProbs(const CtcModels& models, const std::vector<float>& samples,
                                                         int blankId, float temperature, float blankBias) {
    using coreml::MLMultiArray;
    using coreml::MLMultiArrayDataType;
    // The audio input's rank and type as the mel model declares them.
    std::size_t rank = 1;
    auto dataType = MLMultiArrayDataType::float32;
    const auto& inputs = models.melSpectrogram->modelDescription().inputDescriptionsByName;
    if (const auto it = inputs.find("audio"); it != inputs.end() && it->second.multiArrayConstraint) {
        rank = it->second.multiArrayConstraint->shape.size();
        if (it->second.multiArrayConstraint->dataType == MLMultiArrayDataType::float16) dataType = MLMultiArrayDataType::float16;
    }
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), maxModelSamples);
    // Arrays are zero-filled, so samples past n are silence, never stale memory.
    auto audio = std::make_shared<MLMultiArray>(rank == 2 ? std::vector<std::int64_t>{1, maxModelSamples}
                                                          : std::vector<std::int64_t>{maxModelSamples},
                                                dataType);
    std::vector<float> padded(static_cast<std::size_t>(maxModelSamples), 0.0f);
    std::copy(samples.begin(), samples.begin() + n, padded.begin());
    audio->copyFrom(padded.data());
    auto audioLength = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    const std::int32_t length = static_cast<std::int32_t>(n);
    audioLength->copyFrom(&length);
    const coreml::MLPredictionOptions options;
    const auto mel = models.melSpectrogram->prediction(
        coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{{"audio", audio}, {"audio_length", audioLength}}),
        options);
    const auto features = mel->featureValue("melspectrogram_features");
    if (!features || !features->multiArrayValue()) {
        throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    }
    const auto& featureShape = features->multiArrayValue()->shape();
    std::int64_t melLength = featureShape.empty() ? 0 : featureShape.back();
    if (const auto given = mel->featureValue("mel_length"); given && given->multiArrayValue() && given->multiArrayValue()->count() > 0) {
        melLength = static_cast<std::int64_t>((*given->multiArrayValue())[0]);
    }
    if (featureShape.size() == 4) melLength = featureShape[2];
    if (melLength < 1) throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    auto melLengthArray = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1}, MLMultiArrayDataType::int32);
    const auto melLength32 = static_cast<std::int32_t>(melLength);
    melLengthArray->copyFrom(&melLength32);
    auto one = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1, 1}, MLMultiArrayDataType::float16);
    one->fill(1.0);
    const auto encoded = models.encoder->prediction(
        coreml::MLDictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"melspectrogram_features", features->multiArrayValue()}, {"mel_length", melLengthArray}, {"input_1", one}}),
        options);
    auto head = encoded->featureValue("ctc_head_raw_output");
    if (!head || !head->multiArrayValue()) head = encoded->featureValue("ctc_head_output");
    if (!head || !head->multiArrayValue()) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }
    CtcLogProbResult result;
    result.logProbs = extractLogProbs(*head->multiArrayValue(), temperature, blankBias, blankId);
    trimToValidFrames(result.logProbs, n);
    result.totalFrames = static_cast<int>(result.logProbs.size());
    result.frameDuration = result.totalFrames == 0 ? 0.0 : static_cast<double>(n) / result.totalFrames / sampleRate;
    result.audioSamplesUsed = n;
    return result;
}

CtcLogProbResult CtcKeywordSpotter::computeLogProbs(const CtcModels& models, const std::vector<float>& samples, int blankId) {
    std::vector<CtcLogProbResult> chunks;
    for (const auto& range : planChunks(static_cast<std::int64_t>(samples.size()))) {
        chunks.push_back(computeChunkLogProbs(
            models, std::vector<float>(samples.begin() + range.start, samples.begin() + range.end), blankId));
    }
    return mergeChunkLogProbs(chunks, static_cast<std::int64_t>(samples.size()));
}

int CtcKeywordSpotter::nonWildcardTokenCount(const std::vector<int>& tokenIds) {
    return static_cast<int>(std::count_if(tokenIds.begin(), tokenIds.end(),
                                          [](int id) { return id != ContextBiasingConstants::wildcardTokenId; }));
}

CtcKeywordSpotter::KeywordAlignment CtcKeywordSpotter::alignKeyword(const std::vector<std::vector<float>>& logProbs,
                                                                    const std::vector<int>& tokenIds, std::size_t first,
                                                                    std::size_t last) {
    last = std::min(last, logProbs.size());
    first = std::min(first, last);
    const int T = static_cast<int>(last - first);
    const int N = static_cast<int>(tokenIds.size());
    KeywordAlignment a;
    a.rows = T + 1;
    a.columns = N + 1;
    const auto cells = static_cast<std::size_t>(a.rows) * a.columns;
    a.scores.assign(cells, lowest);
    a.startFrames.assign(cells, 0);
    a.endFrames.assign(cells, 0);
    for (int t = 0; t <= T; ++t) a.scores[static_cast<std::size_t>(t) * a.columns] = 0;
    for (int t = 1; t <= T; ++t) {
        const auto& row = logProbs[first + t - 1];
        const std::size_t here = static_cast<std::size_t>(t) * a.columns;
        const std::size_t above = here - a.columns;
        for (int j = 1; j <= N; ++j) {
            const int k = tokenIds[j - 1];
            const float diagonal = a.scores[above + j - 1];
            const float stay = a.scores[above + j];
            if (k == ContextBiasingConstants::wildcardTokenId) {
                const float best = std::max(diagonal, stay);
                a.scores[here + j] = best;
                if (best == diagonal) {
                    a.startFrames[here + j] = t - 1;
                    a.endFrames[here + j] = t;
                } else {
                    a.startFrames[here + j] = a.startFrames[above + j];
                    a.endFrames[here + j] = a.endFrames[above + j];
                }
            } else if (k >= 0 && static_cast<std::size_t>(k) < row.size()) {
                const float p = row[static_cast<std::size_t>(k)];
                const float candidate = std::max(p + diagonal, p + stay);
                if (stay < candidate) {
                    a.scores[here + j] = candidate;
                    a.startFrames[here + j] = t - 1;
                    a.endFrames[here + j] = t;
                } else {
                    a.scores[here + j] = stay;
                    a.startFrames[here + j] = a.startFrames[above + j];
                    a.endFrames[here + j] = a.endFrames[above + j];
                }
            }
        }
    }
    return a;
}

std::vector<CtcKeywordSpotter::KeywordCandidate> CtcKeywordSpotter::findKeywordCandidates(
    const std::vector<std::vector<float>>& logProbs, const std::vector<int>& tokenIds, bool mergeOverlapping,
    float minScore) {
    const int T = static_cast<int>(logProbs.size());
    const int N = static_cast<int>(tokenIds.size());
    std::vector<KeywordCandidate> candidates;
    if (T == 0 || N == 0 || T < N) return candidates;
    const auto a = alignKeyword(logProbs, tokenIds);
    const int nonWildcard = nonWildcardTokenCount(tokenIds);
    const float D = static_cast<float>(nonWildcard > 0 ? nonWildcard : 1);
    auto normalised = [&](int i) { return (i < N || i > T) ? lowest : a.score(i, N) / D; };
    for (int i = N; i <= T; ++i) {
        const float cur = normalised(i);
        const float prev = i == N ? lowest : normalised(i - 1);
        const float next = i == T ? lowest : normalised(i + 1);
        if (prev <= cur && next < cur && cur >= minScore) candidates.push_back({cur, a.start(i, N), a.end(i, N)});
    }
    if (candidates.empty()) {
        int bestRow = N;
        for (int i = N + 1; i <= T; ++i) {
            if (normalised(i) > normalised(bestRow)) bestRow = i;
        }
        if (normalised(bestRow) >= minScore) candidates.push_back({normalised(bestRow), a.start(bestRow, N), a.end(bestRow, N)});
    }
    if (mergeOverlapping && candidates.size() > 1) {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const auto& x, const auto& y) { return x.startFrame < y.startFrame; });
        std::vector<KeywordCandidate> merged{candidates.front()};
        for (std::size_t i = 1; i < candidates.size(); ++i) {
            auto& last = merged.back();
            const auto& next = candidates[i];
            if (last.endFrame >= next.startFrame) {
                const bool nextWins = next.score > last.score;
                last = {std::max(last.score, next.score), nextWins ? next.startFrame : last.startFrame,
                        std::max(last.endFrame, next.endFrame)};
            } else {
                merged.push_back(next);
            }
        }
        candidates = std::move(merged);
    }
    return candidates;
}

CtcKeywordSpotter::WindowScore CtcKeywordSpotter::scoreWindow(const std::vector<std::vector<float>>& logProbs,
                                                              const std::vector<int>& tokenIds, int startFrame,
                                                              int endFrame) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const int T = static_cast<int>(logProbs.size());
    const int s = std::max(startFrame, 0);
    const int e = std::min(T, endFrame);
    if (tokenIds.empty() || s >= e) return {s, s, minusInfinity};
    const int W = e - s;
    const int N = static_cast<int>(tokenIds.size());
    if (W < N) return {s, s, minusInfinity};
    const auto a = alignKeyword(logProbs, tokenIds, static_cast<std::size_t>(s), static_cast<std::size_t>(e));
    int best = N;
    for (int r = N + 1; r <= W; ++r) {
        if (a.score(r, N) > a.score(best, N)) best = r;
    }
    const int nonWildcard = nonWildcardTokenCount(tokenIds);
    const float score = nonWildcard > 0 ? a.score(best, N) / static_cast<float>(nonWildcard) : a.score(best, N);
    return {s + a.start(best, N), s + a.end(best, N), score};
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywords(const std::vector<float>& samples,
                                                                      const CustomVocabularyContext& vocabulary,
                                                                      std::optional<float> minScore) const {
    SpotKeywordsResult result;
    if (samples.empty() || !source_) return result;
    auto logProbs = source_(samples);
    if (logProbs.logProbs.empty()) return result;
    result.logProbs = std::move(logProbs.logProbs);
    result.frameDuration = logProbs.frameDuration;
    result.totalFrames = static_cast<int>(result.logProbs.size());
    for (const auto& term : vocabulary.terms) {
        if (static_cast<int>(foundation::UnicodeText::characters(term.text).size()) < vocabulary.minTermLength) continue;
        const auto& tokens = term.ctcTokenIds ? term.ctcTokenIds : term.tokenIds;
        if (!tokens || tokens->empty()) continue;
        const int n = static_cast<int>(tokens->size());
        const float threshold = minScore ? *minScore - static_cast<float>(std::max(0, n - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                                           ContextBiasingConstants::thresholdRelaxationPerToken
                                         : ContextBiasingConstants::defaultMinSpotterScore;
        for (const auto& c : findKeywordCandidates(result.logProbs, *tokens, true, threshold)) {
            result.detections.push_back({term, c.score, result.totalFrames, c.startFrame, c.endFrame,
                                         c.startFrame * result.frameDuration, c.endFrame * result.frameDuration});
        }
    }
    return result;
}

std::vector<CtcKeywordSpotter::ChunkRange> CtcKeywordSpotter::planChunks(std::int64_t sampleCount) {
    std::vector<ChunkRange> chunks;
    const std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    for (std::int64_t start = 0; sampleCount > 0; start += stride) {
        chunks.push_back({start, std::min(start + maxModelSamples, sampleCount)});
        if (start + maxModelSamples >= sampleCount) break;
    }
    return chunks;
}

CtcLogProbResult CtcKeywordSpotter::mergeChunkLogProbs(const std::vector<CtcLogProbResult>& chunks,
                                                       std::int64_t sampleCount) {
    if (chunks.empty() || !(chunks.front().frameDuration > 0)) return {};
    const double d = chunks.front().frameDuration;
    const auto overlap = static_cast<std::size_t>(static_cast<double>(chunkOverlapSamples) / sampleRate / d);
    CtcLogProbResult merged;
    bool first = true;
    for (const auto& chunk : chunks) {
        if (chunk.logProbs.empty()) continue;
        auto& rows = merged.logProbs;
        if (first) {
            rows = chunk.logProbs;
            first = false;
            continue;
        }
        const std::size_t k = std::min(rows.size(), overlap);
        const std::size_t m = std::min(chunk.logProbs.size(), k);
        if (k >= 1) {
            for (std::size_t i = 0; i < m; ++i) {
                auto& old = rows[rows.size() - m + i];
                const auto& add = chunk.logProbs[i];
                for (std::size_t c = 0; c < old.size(); ++c) old[c] = 0.5f * (old[c] + (c < add.size() ? add[c] : old[c]));
            }
        }
        rows.insert(rows.end(), chunk.logProbs.begin() + static_cast<long>(m), chunk.logProbs.end());
    }
    merged.frameDuration = d;
    merged.totalFrames = static_cast<int>(merged.logProbs.size());
    merged.audioSamplesUsed = sampleCount;
    return merged;
}

void CtcKeywordSpotter::trimToValidFrames(std::vector<std::vector<float>>& rows, std::int64_t sampleCount) {
    const auto frames = rows.size();
    if (frames == 0 || sampleCount >= maxModelSamples) return;
    const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
    const auto valid = static_cast<std::size_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(sampleCount, 0)) / samplesPerFrame));
    rows.resize(std::max<std::size_t>(1, std::min(frames, valid)));
}

void CtcKeywordSpotter::logSoftmax(std::vector<float>& row, float temperature) {
    if (row.empty()) return;
    if (temperature != 1.0f) {
        for (auto& x : row) x /= temperature;
    }
    const float logSum = logSumExp(row);
    for (auto& x : row) x -= logSum;
}

std::vector<std::vector<float>> CtcKeywordSpotter::extractLogProbs(const coreml::MLMultiArray& output, float temperature,
                                                                   float blankBias, int blankId) {
    const auto& shape = output.shape();
    if (shape.size() != 3 && shape.size() != 4) {
        std::string text = "[";
        for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
        throw ASRError::processingFailed("Unexpected CTC output rank: " + text + "]");
    }
    const bool rank3 = shape.size() == 3;
    const std::int64_t frames = rank3 ? shape[1] : shape[3];
    const std::int64_t classes = rank3 ? shape[2] : shape[1];
    std::vector<std::vector<float>> rows;
    if (frames < 1 || classes < 1) return rows;
    rows.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t f = 0; f < frames; ++f) {
        std::vector<float> row(static_cast<std::size_t>(classes));
        for (std::int64_t c = 0; c < classes; ++c) {
            row[static_cast<std::size_t>(c)] =
                static_cast<float>(rank3 ? output[std::vector<std::int64_t>{0, f, c}] : output[std::vector<std::int64_t>{0, c, 0, f}]);
        }
        logSoftmax(row, temperature);
        if (blankBias != 0.0f && blankId >= 0 && blankId < classes) row[static_cast<std::size_t>(blankId)] -= blankBias;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace sonaric
