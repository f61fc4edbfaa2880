#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// Settings of the token-and-duration greedy decoder.
struct TdtConfig {
    /// Kept for callers; the decoder always applies the predicted durations.
    bool includeTokenDuration = true;
    /// Non-blank tokens one encoder frame may emit before the decoder forces the frame on; also
    /// the most steps of the end flush of the last chunk.
    int maxSymbolsPerStep = 10;
    /// Maps the joint network's duration index to the number of encoder frames to advance.
    std::vector<int> durationBins{0, 1, 2, 3, 4};
    /// Token id of the blank symbol, also the start-of-sequence token of the prediction network
    /// (8192 for the v3 vocabulary; the recogniser uses 1024 for v2 models).
    int blankId = 8192;
    /// How far into a streamed chunk a repeated token run is searched for.
    int boundarySearchFrames = 20;
    /// Most non-blank tokens one decode call emits in its main loop.
    int maxTokensPerChunk = 150;
    /// The end flush of the last chunk stops after this many blanks in a row.
    int consecutiveBlankLimit = 5;

    /// The defaults above (built once, handed out as a copy).
    static TdtConfig defaults();

    /// What is wrong with these settings, naming the first broken rule, or nothing when they are
    /// usable: no count or limit below zero, at least one duration bin and none below zero (the
    /// decoder must never step backwards), and a blank id that is a token id (not negative).
    std::optional<std::string> validationError() const;
    /// Throws std::invalid_argument with "Invalid TDT configuration: " + validationError() when
    /// there is one.
    void validate() const;

    bool operator==(const TdtConfig&) const = default;
};

}  // namespace sonaric
