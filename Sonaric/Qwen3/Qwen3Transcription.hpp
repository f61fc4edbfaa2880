#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonaric {

/// One transcription with what led to it: the text, the generated token ids (before the
/// transcript marker is cut off) and the stage timings, for tools that report them.
struct Qwen3Transcription {
    std::string text;
    std::vector<std::int32_t> tokenIds;
    std::int64_t promptLength = 0;
    double audioSeconds = 0;      ///< audio encoder
    double embedSeconds = 0;      ///< prompt embeddings
    double generateSeconds = 0;   ///< prefill and decoding
    double totalSeconds = 0;
};

}  // namespace sonaric
