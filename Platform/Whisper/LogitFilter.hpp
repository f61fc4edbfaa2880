#pragma once

#include "Platform/Whisper/Vocabulary.hpp"

#include <vector>

namespace whisper {

/// The rules that shape each step's distribution during decoding: special tokens never sampled,
/// a blank never first, timestamps in pairs and never backwards, the first timestamp early, and
/// a timestamp forced when their total probability beats every text token.
class LogitFilter {
public:
    /// Seconds: the latest timestamp allowed as the first token.
    static constexpr float kMaxInitialTimestamp = 1.0f;
    static constexpr int kSpaceToken = 220;

    /// Sets forbidden logits to -infinity. `sampled` holds the tokens sampled so far in this
    /// window (the prompt excluded). Fills `logprobs` with the log-softmax of the filtered logits
    /// before the timestamp rule (whose mask it then applies to both). Without timestamps every
    /// timestamp token is forbidden.
    static void apply(const Vocabulary& vocabulary, const std::vector<int>& sampled, std::vector<float>& logits,
                      std::vector<float>& logprobs, bool noTimestamps = false);
};

}  // namespace whisper
