#pragma once

#include "Platform/Whisper/Vocabulary.hpp"

#include <vector>

namespace whisper {

/// The tokens one decoder sampled in a window and what they mean for the window: how far the
/// timestamps reach, how many tokens to keep, and whether the decoder finished or failed.
struct DecodingSequence {
    static constexpr int kWindowFrames = 3000;
    static constexpr int kMinimumFrames = 10;  // 100 ms: less audio than this is not decoded

    std::vector<int> tokens;
    std::vector<float> logprobs;
    int resultLength = 0;
    int seekDelta = kWindowFrames;
    bool hasTimestamp = false;
    bool failed = false;
    bool completed = false;

    double sumLogprobs = 0.0;
    double averageLogprob = 0.0;
    double entropy = 0.0;

    /// Records the token sampled at `step` (0-based) and updates the window state.
    /// `seek` and `seekEnd` are in frames, `maxSteps` is the number of steps a decoder may take.
    /// Without timestamps a window's text ends at the end token and the window is consumed whole.
    void append(const Vocabulary& vocabulary, int token, float logprob, int step, int seek, int seekEnd, int maxSteps,
                bool singleSegment, bool noTimestamps = false);

    bool done() const { return failed || completed; }

    /// Scores the kept tokens: sum and average log-probability and the entropy of the last 32.
    void score();

    /// The kept tokens (the first resultLength).
    std::vector<int> keptTokens() const;
};

}  // namespace whisper
