#include "Sonaric/Diarizer/SortformerStateUpdater.hpp"

#include "Sonaric/Diarizer/SortformerError.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <string>

namespace sonaric {

namespace {

constexpr float ln2 = 0.6931472f;
constexpr float ln4 = 1.3862944f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();
constexpr float positiveInfinity = std::numeric_limits<float>::infinity();

std::string shortfall(const char* what, std::size_t need, std::size_t have) {
    return std::string("Not enough ") + what + " in streaming update: " + std::to_string(need) + " > " +
           std::to_string(have);
}

/// Adds `bonus` to the `k` highest scores of speaker column `s` (frames 0 ..< frames, N per
/// frame), skipping disabled (−∞) scores; of equal scores the earlier frame ranks higher.
void boostTopK(std::vector<float>& scores, int frames, int numSpeakers, int s, int k, float bonus) {
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(frames));
    for (int f = 0; f < frames; ++f) {
        if (scores[static_cast<std::size_t>(f * numSpeakers + s)] != negativeInfinity) order.push_back(f);
    }
    const auto at = [&](int f) { return scores[static_cast<std::size_t>(f * numSpeakers + s)]; };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return at(a) > at(b); });
    const auto count = std::min(order.size(), static_cast<std::size_t>(std::max(k, 0)));
    for (std::size_t i = 0; i < count; ++i) scores[static_cast<std::size_t>(order[i] * numSpeakers + s)] += bonus;
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(std::span<const float> values) {
    std::vector<float> out(values.size());
    std::transform(values.begin(), values.end(), out.begin(), [](float x) { return 1.0f / (1.0f + std::exp(-x)); });
    return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              std::span<const float> chunk,
                                                              std::span<const float> preds, int leftContext,
                                                              int rightContext) const {
    constexpr int n = SortformerConfig::numSpeakers;
    constexpr int d = SortformerConfig::preEncoderDims;
    const auto N = static_cast<std::size_t>(n);
    const auto D = static_cast<std::size_t>(d);
    const auto S = static_cast<std::size_t>(std::max(state.spkcacheLength, 0));
    const auto F = static_cast<std::size_t>(std::max(state.fifoLength, 0));

    // 1. The model's newest view of the FIFO rows.
    if (F > 0) {
        const std::size_t need = N * (S + F);
        if (preds.size() < need) {
            throw SortformerError::insufficientPredsLength(shortfall("predictions for FIFO", need, preds.size()));
        }
        state.fifoPreds = std::vector<float>(preds.begin() + static_cast<std::ptrdiff_t>(N * S),
                                             preds.begin() + static_cast<std::ptrdiff_t>(need));
    }

    // 2. The chunk's own embeddings, without the contexts.
    const long long frames = static_cast<long long>(chunk.size() / D);
    const long long chunkFrames = frames - leftContext - rightContext;
    if (leftContext < 0 || rightContext < 0 || chunkFrames < 0) {
        // A window shorter than its contexts has no chunk; it cannot be placed in the stream.
        const long long need = static_cast<long long>(std::max(leftContext, 0) + std::max(rightContext, 0)) * d;
        throw SortformerError::insufficientChunkLength("Not enough chunk embeddings for streaming update: " +
                                                       std::to_string(need) + " > " + std::to_string(chunk.size()));
    }
    const auto L = static_cast<std::size_t>(leftContext);
    const auto C = static_cast<std::size_t>(chunkFrames);
    const auto R = static_cast<std::size_t>(rightContext);
    const std::size_t embStart = L * D;
    const std::size_t embEnd = (L + C) * D;
    if (chunk.size() < embEnd) {
        throw SortformerError::insufficientChunkLength(shortfall("chunk embeddings", embEnd, chunk.size()));
    }

    // 3. Confirmed and tentative probabilities.
    const std::size_t base = S + F;
    const std::size_t chunkStart = N * (base + L);
    const std::size_t chunkEnd = N * (base + L + C);
    const std::size_t tentativeEnd = N * (base + L + C + R);
    if (preds.size() < tentativeEnd) {
        if (preds.size() >= chunkEnd) {
            throw SortformerError::insufficientPredsLength(
                shortfall("predictions for tentative predictions", tentativeEnd, preds.size()));
        }
        throw SortformerError::insufficientPredsLength(shortfall("predictions for chunk", chunkEnd, preds.size()));
    }
    StreamingUpdateResult result;
    result.numSpeakers = n;
    result.confirmed.assign(preds.begin() + static_cast<std::ptrdiff_t>(chunkStart),
                            preds.begin() + static_cast<std::ptrdiff_t>(chunkEnd));
    result.tentative.assign(preds.begin() + static_cast<std::ptrdiff_t>(chunkEnd),
                            preds.begin() + static_cast<std::ptrdiff_t>(tentativeEnd));

    // 4. Into the FIFO.
    state.fifo.insert(state.fifo.end(), chunk.begin() + static_cast<std::ptrdiff_t>(embStart),
                      chunk.begin() + static_cast<std::ptrdiff_t>(embEnd));
    state.fifoLength += static_cast<int>(C);
    if (!state.fifoPreds) state.fifoPreds.emplace();
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());

    // 5. The FIFO's oldest frames move into the speaker cache.
    if (state.fifoLength > config_.fifoLen) {
        const int pop = std::min(state.fifoLength, std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
        const auto popRows = static_cast<std::size_t>(pop);
        const std::size_t popEmbCount = std::min(popRows * D, state.fifo.size());
        const std::size_t popPredCount = std::min(popRows * N, state.fifoPreds->size());
        updateSilenceProfile(state, std::span<const float>(state.fifo.data(), popEmbCount),
                             std::span<const float>(state.fifoPreds->data(), popPredCount), pop);

        state.spkcache.insert(state.spkcache.end(), state.fifo.begin(),
                              state.fifo.begin() + static_cast<std::ptrdiff_t>(popEmbCount));
        if (state.spkcachePreds) {
            state.spkcachePreds->insert(state.spkcachePreds->end(), state.fifoPreds->begin(),
                                        state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(popPredCount));
        }
        const std::vector<float> popPreds(state.fifoPreds->begin(),
                                          state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(popPredCount));
        state.fifo.erase(state.fifo.begin(), state.fifo.begin() + static_cast<std::ptrdiff_t>(popEmbCount));
        state.fifoPreds->erase(state.fifoPreds->begin(),
                               state.fifoPreds->begin() + static_cast<std::ptrdiff_t>(popPredCount));
        state.fifoLength -= pop;
        state.spkcacheLength += pop;

        if (state.spkcacheLength > config_.spkcacheLen) {
            if (!state.spkcachePreds) {
                // The cache's first overflow: its rows' probabilities are the model's latest.
                std::vector<float> cachePreds(preds.begin(), preds.begin() + static_cast<std::ptrdiff_t>(N * S));
                cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
                state.spkcachePreds = std::move(cachePreds);
            }
            compressSpeakerCache(state);
        }
    }
    return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embeddings,
                                                  std::span<const float> preds, int frames) const {
    constexpr std::size_t N = SortformerConfig::numSpeakers;
    constexpr std::size_t D = SortformerConfig::preEncoderDims;
    if (state.meanSilenceEmbedding.size() < D) state.meanSilenceEmbedding.resize(D, 0.0f);
    for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < N && i * N + s < preds.size(); ++s) sum += preds[i * N + s];
        if (!(sum < config_.silenceThreshold)) continue;
        const auto count = static_cast<float>(state.silenceFrameCount);
        for (std::size_t k = 0; k < D && i * D + k < embeddings.size(); ++k) {
            state.meanSilenceEmbedding[k] = (state.meanSilenceEmbedding[k] * count + embeddings[i * D + k]) / (count + 1.0f);
        }
        state.silenceFrameCount += 1;
    }
}

void SortformerStateUpdater::compressSpeakerCache(SortformerStreamingState& state) const {
    constexpr int n = SortformerConfig::numSpeakers;
    constexpr std::size_t N = n;
    constexpr std::size_t D = SortformerConfig::preEncoderDims;
    const int capacity = config_.spkcacheLen;
    const int length = state.spkcacheLength;
    const int silence = std::max(config_.spkcacheSilFramesPerSpk, 0);
    const std::vector<float>& probabilities = *state.spkcachePreds;

    const int perSpeaker = capacity / n;
    const auto budget = static_cast<float>(perSpeaker - silence);
    const int strongCount = static_cast<int>(config_.strongBoostRate * budget);
    const int weakCount = static_cast<int>(config_.weakBoostRate * budget);
    const int minPosScores = static_cast<int>(config_.minPosScoresRate * budget);

    // Log-prediction scores: how clearly each frame belongs to one speaker alone.
    const float threshold = config_.predScoreThreshold;
    const float ceiling = 1.0f - threshold;
    const auto p = [&](int f, int s) {
        const auto index = static_cast<std::size_t>(f) * N + static_cast<std::size_t>(s);
        return index < probabilities.size() ? probabilities[index] : 0.0f;
    };
    const int total = length + silence;
    std::vector<float> scores(static_cast<std::size_t>(total) * N, 0.0f);
    std::vector<int> positive(N, 0);
    for (int f = 0; f < length; ++f) {
        float others = 0.0f;
        for (int s = 0; s < n; ++s) others += std::log1p(-std::clamp(p(f, s), 0.0f, ceiling));
        for (int s = 0; s < n; ++s) {
            const float prob = p(f, s);
            float score = std::log(std::max(prob, threshold)) - std::log1p(-std::clamp(prob, 0.0f, ceiling)) + ln2 + others;
            if (std::isnan(score)) score = negativeInfinity;
            scores[static_cast<std::size_t>(f) * N + static_cast<std::size_t>(s)] = score;
            if (prob > 0.5f && score > 0.0f) ++positive[static_cast<std::size_t>(s)];
        }
    }
    for (int f = 0; f < length; ++f) {
        for (int s = 0; s < n; ++s) {
            float& score = scores[static_cast<std::size_t>(f) * N + static_cast<std::size_t>(s)];
            const float prob = p(f, s);
            if (!(prob > 0.5f)) {
                score = negativeInfinity;
            } else if (score <= 0.0f && positive[static_cast<std::size_t>(s)] >= minPosScores) {
                score = negativeInfinity;
            }
            if (f >= capacity && score != negativeInfinity) score += config_.scoresBoostLatest;
        }
    }
    if (length >= 1) {
        for (int s = 0; s < n; ++s) {
            if (strongCount >= 1) boostTopK(scores, length, n, s, std::min(strongCount, length), ln4);
        }
        for (int s = 0; s < n; ++s) {
            if (weakCount >= 1) boostTopK(scores, length, n, s, std::min(weakCount, length), ln2);
        }
    }
    for (int f = length; f < total; ++f) {
        for (std::size_t s = 0; s < N; ++s) scores[static_cast<std::size_t>(f) * N + s] = positiveInfinity;
    }

    // Candidates speaker-major: index s * total + f. The best `capacity` win; ties go to the
    // lower index. A slot whose winner is disabled stays empty: its marker sorts last and, unlike
    // a fixed index such as 99999, can never collide with a real candidate of a large cache.
    const std::size_t candidates = N * static_cast<std::size_t>(total);
    std::vector<int> order(candidates);
    std::iota(order.begin(), order.end(), 0);
    const auto scoreOf = [&](int candidate) {
        const int s = candidate / total;
        const int f = candidate % total;
        return scores[static_cast<std::size_t>(f) * N + static_cast<std::size_t>(s)];
    };
    const std::size_t selected = std::min(static_cast<std::size_t>(capacity), candidates);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return scoreOf(a) > scoreOf(b); });
    constexpr int empty = std::numeric_limits<int>::max();
    std::vector<int> slots(static_cast<std::size_t>(capacity), empty);
    for (std::size_t j = 0; j < selected; ++j) {
        if (scoreOf(order[j]) != negativeInfinity) slots[j] = order[j];
    }
    std::sort(slots.begin(), slots.end());

    std::vector<float> cache(static_cast<std::size_t>(capacity) * D, 0.0f);
    std::vector<float> cachePreds(static_cast<std::size_t>(capacity) * N, 0.0f);
    const std::size_t silenceValues = std::min(D, state.meanSilenceEmbedding.size());
    for (std::size_t j = 0; j < slots.size(); ++j) {
        const int frame = slots[j] == empty ? -1 : slots[j] % total;
        float* row = cache.data() + j * D;
        if (frame < 0 || frame >= length) {
            std::copy_n(state.meanSilenceEmbedding.begin(), silenceValues, row);
            continue;
        }
        const auto f = static_cast<std::size_t>(frame);
        const std::size_t embFrom = f * D;
        if (embFrom < state.spkcache.size()) {
            std::copy_n(state.spkcache.begin() + static_cast<std::ptrdiff_t>(embFrom),
                        std::min(D, state.spkcache.size() - embFrom), row);
        }
        const std::size_t predFrom = f * N;
        if (predFrom < probabilities.size()) {
            std::copy_n(probabilities.begin() + static_cast<std::ptrdiff_t>(predFrom),
                        std::min(N, probabilities.size() - predFrom), cachePreds.data() + j * N);
        }
    }
    state.spkcache = std::move(cache);
    state.spkcache.reserve(static_cast<std::size_t>(capacity + config_.spkcacheUpdatePeriod) * D);
    state.spkcacheLength = capacity;
    state.spkcachePreds = std::move(cachePreds);
    logger_.debug("Speaker cache compressed from " + std::to_string(length) + " to " + std::to_string(capacity) + " frames");
}

}  // namespace sonaric
