#include "Platform/Whisper/DecodingSequence.hpp"

#include <algorithm>
#include <cmath>
#include <map>

namespace whisper {

void DecodingSequence::append(const Vocabulary& vocabulary, int token, float logprob, int step, int seek, int seekEnd,
                              int maxSteps, bool singleSegment, bool noTimestamps) {
    tokens.push_back(token);
    logprobs.push_back(logprob);
    const int beg = vocabulary.timestampBegin();
    if (token > beg) {
        const int newDelta = 2 * (token - beg);
        // A timestamp earlier than one before it, with text in between, is a broken decoding.
        if (hasTimestamp && seekDelta > newDelta && resultLength < step) {
            failed = true;
            return;
        }
        seekDelta = newDelta;
        resultLength = step + 1;
        hasTimestamp = true;
    }
    const bool reachedEnd = seek + seekDelta + kMinimumFrames >= seekEnd;
    if (token == vocabulary.eot() || (hasTimestamp && reachedEnd)) {
        if (resultLength == 0 && !noTimestamps) {
            if (reachedEnd) {
                resultLength = step + 1;
            } else {
                failed = true;
                return;
            }
        }
        if (singleSegment || noTimestamps) {
            resultLength = step + 1;
            seekDelta = kWindowFrames;
        }
        completed = true;
        return;
    }
    // Stuck in a loop: the last step reached with no timestamp, or with timestamps that cover
    // less than half the window.
    if (step == maxSteps - 1 && (resultLength == 0 || seekDelta < kWindowFrames / 2)) {
        failed = true;
    }
}

void DecodingSequence::score() {
    sumLogprobs = 0.0;
    averageLogprob = 0.0;
    entropy = 0.0;
    if (resultLength == 0) {
        return;
    }
    for (int i = 0; i < resultLength; ++i) {
        sumLogprobs += logprobs[static_cast<std::size_t>(i)];
    }
    averageLogprob = sumLogprobs / resultLength;
    std::map<int, int> counts;
    int counted = 0;
    for (int i = resultLength - 1; i >= 0 && counted < 32; --i, ++counted) {
        ++counts[tokens[static_cast<std::size_t>(i)]];
    }
    for (const auto& [token, count] : counts) {
        const double p = static_cast<double>(count) / counted;
        entropy -= p * std::log(p);
    }
}

std::vector<int> DecodingSequence::keptTokens() const {
    const auto n = std::min<std::size_t>(tokens.size(), static_cast<std::size_t>(std::max(0, resultLength)));
    return {tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace whisper
