#pragma once

#include <stdexcept>

namespace sonaric {

/// Invalid parameters of an `AudioStream`, reported at creation.
class AudioStreamError : public std::runtime_error {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

    explicit AudioStreamError(Case errorCase);

    Case errorCase() const noexcept { return case_; }
    /// The case's name, for example "AudioStreamError.bufferTooSmall".
    std::string description() const { return what(); }

    friend bool operator==(const AudioStreamError& a, const AudioStreamError& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace sonaric
