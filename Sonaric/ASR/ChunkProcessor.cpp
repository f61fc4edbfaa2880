#include "Sonaric/ASR/ChunkProcessor.hpp"

#include "Sonaric/ASR/ASRError.hpp"
#include "Sonaric/ASR/WindowRecognizer.hpp"
#include "Sonaric/ASR/TdtDecoderState.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric {

namespace {

constexpr std::int64_t window = WindowRecognizer::windowSamples;
constexpr std::int64_t frame = WindowRecognizer::samplesPerFrame;
constexpr std::int64_t margin = 160;

std::int64_t roundDownToFrame(std::int64_t samples) { return samples / frame * frame; }

struct IndexedToken {
    std::size_t index;
    ChunkProcessor::Token token;
    double start;
    double end;
};

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

bool matches(const IndexedToken& a, const IndexedToken& b, double tolerance) {
    return a.token.id == b.token.id && std::abs(a.start - b.start) < tolerance;
}

Pairs findLongestMatchedRun(const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right, double tolerance) {
    Pairs best;
    for (std::size_t i = 0; i < left.size(); ++i) {
        for (std::size_t j = 0; j < right.size(); ++j) {
            if (!matches(left[i], right[j], tolerance)) continue;
            Pairs run{{i, j}};
            std::size_t a = i + 1, b = j + 1;
            while (a < left.size() && b < right.size() && matches(left[a], right[b], tolerance)) run.emplace_back(a++, b++);
            if (run.size() > best.size()) best = std::move(run);
        }
    }
    return best;
}

Pairs findLCSMatches(const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right, double tolerance) {
    const std::size_t m = left.size(), n = right.size();
    std::vector<std::vector<int>> table(m + 1, std::vector<int>(n + 1, 0));
    for (std::size_t i = 1; i <= m; ++i) {
        for (std::size_t j = 1; j <= n; ++j) {
            table[i][j] = matches(left[i - 1], right[j - 1], tolerance) ? table[i - 1][j - 1] + 1
                                                                          : std::max(table[i - 1][j], table[i][j - 1]);
        }
    }
    Pairs pairs;
    std::size_t i = m, j = n;
    while (i >= 1 && j >= 1) {
        if (matches(left[i - 1], right[j - 1], tolerance)) {
            pairs.emplace_back(i - 1, j - 1);
            --i;
            --j;
        } else if (table[i - 1][j] > table[i][j - 1]) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

ChunkProcessor::TokenList mergeUsingMatches(const Pairs& pairs, const std::vector<IndexedToken>& leftOverlap,
                                            const std::vector<IndexedToken>& rightOverlap, const ChunkProcessor::TokenList& left,
                                            const ChunkProcessor::TokenList& right) {
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    for (const auto& [l, r] : pairs) positions.emplace_back(leftOverlap[l].index, rightOverlap[r].index);
    ChunkProcessor::TokenList merged(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(positions.front().first));
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const auto [lk, rk] = positions[k];
        merged.push_back(left[lk]);
        if (k + 1 == positions.size()) break;
        const auto [lNext, rNext] = positions[k + 1];
        const std::size_t leftGap = lNext > lk + 1 ? lNext - lk - 1 : 0;
        const std::size_t rightGap = rNext > rk + 1 ? rNext - rk - 1 : 0;
        if (rightGap > leftGap) {
            merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(rk + 1), right.begin() + static_cast<std::ptrdiff_t>(rNext));
        } else if (leftGap > 0) {
            merged.insert(merged.end(), left.begin() + static_cast<std::ptrdiff_t>(lk + 1), left.begin() + static_cast<std::ptrdiff_t>(lNext));
        }
    }
    merged.insert(merged.end(), right.begin() + static_cast<std::ptrdiff_t>(positions.back().second + 1), right.end());
    return merged;
}

}  // namespace

ChunkProcessor::ChunkProcessor(const StreamingAudioSampleSource& source, std::int64_t total)
    : sampleSource(source), totalSamples(total) {}

std::int64_t ChunkProcessor::chunkSamples() const {
    return roundDownToFrame(std::max(window - melContextSamples - margin, frame));
}

std::int64_t ChunkProcessor::overlapSamples() const {
    const auto requested = static_cast<std::int64_t>(overlapSeconds * sampleRate);
    return roundDownToFrame(std::min(requested, chunkSamples() / frame * (frame / 2)));
}

std::int64_t ChunkProcessor::strideSamples() const {
    return roundDownToFrame(std::max(chunkSamples() - overlapSamples(), frame));
}

ASRResult ChunkProcessor::process(WindowRecognizer& recognizer, std::chrono::system_clock::time_point startTime,
                                  const ProgressHandler& progressHandler) const {
    TdtDecoderState state = TdtDecoderState::makeZeroed();
    const std::int64_t T = totalSamples, C = chunkSamples(), S = strideSamples();
    std::vector<TokenList> chunks;
    std::int64_t start = 0;
    for (std::size_t k = 0; T >= 1; ++k) {
        const std::int64_t end = start + C;
        const std::int64_t audioEnd = std::min(end, T);
        if (start >= audioEnd) break;
        state.reset();
        const std::int64_t context = k == 0 ? 0 : melContextSamples;
        const std::int64_t readStart = start - context;
        const std::int64_t readCount = audioEnd - readStart;
        std::vector<float> samples(static_cast<std::size_t>(std::max(readCount, window)), 0.0f);
        sampleSource.copySamples(samples.data(), readStart, readCount);
        // Frame 0 of a later chunk is its context frame: timestamps count from the context's
        // start, and the frames of audio include it, so that tokens carry their true position
        // and the chunk's last frame is decoded.
        const int audioFrames = static_cast<int>((readCount + frame - 1) / frame);
        const auto [hypothesis, encoderLength] =
            recognizer.runInference(samples, readCount, audioFrames, state, static_cast<int>(context / frame), end >= T,
                                 static_cast<int>(readStart / frame));
        TokenList tokens;
        if (!hypothesis.ySequence.empty() && encoderLength != 0) {
            if (hypothesis.ySequence.size() != hypothesis.timestamps.size() ||
                hypothesis.ySequence.size() != hypothesis.tokenConfidences.size()) {
                throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            }
            for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
                tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i]});
            }
        }
        chunks.push_back(std::move(tokens));
        if (end >= T) break;
        if (progressHandler) progressHandler(std::clamp(static_cast<double>(audioEnd) / static_cast<double>(T), 0.0, 1.0));
        start += S;
        if (start >= T) break;
    }

    TokenList merged;
    if (!chunks.empty()) {
        merged = chunks.front();
        for (std::size_t k = 1; k < chunks.size(); ++k) merged = mergeChunks(merged, chunks[k]);
        if (merged.size() > 1) {
            std::stable_sort(merged.begin(), merged.end(), [](const Token& a, const Token& b) { return a.timestamp < b.timestamp; });
        }
    }

    std::vector<int> ids, timestamps;
    std::vector<float> confidences;
    for (const Token& token : merged) {
        ids.push_back(token.id);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
    }
    return recognizer.assembleResult(ids, timestamps, confidences, {},
                                  static_cast<double>(T) / recognizer.config().sampleRate,
                                  std::chrono::duration<double>(std::chrono::system_clock::now() - startTime).count());
}

ChunkProcessor::TokenList ChunkProcessor::mergeChunks(const TokenList& left, const TokenList& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    const double frameDuration = static_cast<double>(frame) / sampleRate;
    const double leftEnd = (left.back().timestamp + 1) * frameDuration;
    const double rightStart = right.front().timestamp * frameDuration;
    if (leftEnd <= rightStart) {
        TokenList joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    auto indexed = [&](const TokenList& list, std::size_t k) {
        const double start = list[k].timestamp * frameDuration;
        return IndexedToken{k, list[k], start, start + frameDuration};
    };
    std::vector<IndexedToken> leftOverlap, rightOverlap;
    for (std::size_t k = 0; k < left.size(); ++k) {
        if ((left[k].timestamp + 1) * frameDuration > rightStart - overlapSeconds) leftOverlap.push_back(indexed(left, k));
    }
    for (std::size_t k = 0; k < right.size(); ++k) {
        if (right[k].timestamp * frameDuration < leftEnd + overlapSeconds) rightOverlap.push_back(indexed(right, k));
    }
    const double cut = (leftEnd + rightStart) / 2;
    const double tolerance = overlapSeconds * 0.5;
    if (leftOverlap.size() >= 2 && rightOverlap.size() >= 2) {
        Pairs pairs = findLongestMatchedRun(leftOverlap, rightOverlap, tolerance);
        if (pairs.size() < leftOverlap.size() / 2) pairs = findLCSMatches(leftOverlap, rightOverlap, tolerance);
        if (!pairs.empty()) return mergeUsingMatches(pairs, leftOverlap, rightOverlap, left, right);
    }
    TokenList merged;
    for (const Token& token : left) {
        if (token.timestamp * frameDuration <= cut) merged.push_back(token);
    }
    for (const Token& token : right) {
        if (token.timestamp * frameDuration >= cut) merged.push_back(token);
    }
    return merged;
}

}  // namespace sonaric
