#pragma once

#include <string>

namespace sonaric {

/// One streaming transcript of everything buffered so far.
struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0;
    bool isFinal = false;
    bool operator==(const Qwen3StreamingResult&) const = default;
};

}  // namespace sonaric
