#include "Platform/Whisper/LogitFilter.hpp"

#include "Platform/Compute/RowKernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper {

void LogitFilter::apply(const Vocabulary& vocabulary, const std::vector<int>& sampled, std::vector<float>& logits,
                        std::vector<float>& logprobs, bool noTimestamps) {
    constexpr float kForbidden = -std::numeric_limits<float>::infinity();
    const int n = static_cast<int>(logits.size());
    const int beg = vocabulary.timestampBegin();
    const int eot = vocabulary.eot();
    auto forbid = [&](int from, int to) {
        for (int i = std::max(0, from); i < std::min(n, to); ++i) {
            logits[static_cast<std::size_t>(i)] = kForbidden;
        }
    };
    const bool initial = sampled.empty();
    if (initial) {
        forbid(eot, eot + 1);
        forbid(kSpaceToken, kSpaceToken + 1);
    }
    forbid(vocabulary.noTimestamps(), vocabulary.noTimestamps() + 1);
    for (int token : {vocabulary.sot(), vocabulary.noSpeech(), vocabulary.startOfLm(), vocabulary.translate(),
                      vocabulary.transcribe(), vocabulary.startOfPrevious()}) {
        forbid(token, token + 1);
    }
    forbid(vocabulary.sot() + 1, vocabulary.sot() + 1 + vocabulary.languageCount());
    if (noTimestamps) {
        forbid(beg, n);
    }

    if (!sampled.empty() && sampled.back() >= beg) {
        const bool penultimateTimestamp = sampled.size() < 2 || sampled[sampled.size() - 2] >= beg;
        if (penultimateTimestamp) {
            forbid(beg, n);
        } else {
            forbid(0, eot);
        }
    }
    if (initial) {
        const int latest = static_cast<int>(std::lround(kMaxInitialTimestamp / 0.02f));
        forbid(beg + latest + 1, n);
    }
    // Timestamps never go back: below the last one after beg, nothing.
    int lastTimestamp = -1;
    for (int token : sampled) {
        if (token > beg) {
            lastTimestamp = token;
        }
    }
    if (lastTimestamp > beg) {
        forbid(beg, lastTimestamp);
    }

    const float logSum = compute::rows::logSumExp(logits.data(), static_cast<std::int64_t>(logits.size()));
    logprobs.resize(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        logprobs[i] = logits[i] - logSum;
    }

    const float timestampLogprob = beg < n ? compute::rows::logSumExp(logprobs.data() + beg, n - beg) : kForbidden;
    if (timestampLogprob > kForbidden) {
        float textMax = kForbidden;
        for (int i = 0; i < beg; ++i) {
            textMax = std::max(textMax, logprobs[static_cast<std::size_t>(i)]);
        }
        if (timestampLogprob > textMax) {
            for (int i = 0; i < beg; ++i) {
                logits[static_cast<std::size_t>(i)] = kForbidden;
                logprobs[static_cast<std::size_t>(i)] = kForbidden;
            }
        }
    }
}

}  // namespace whisper
