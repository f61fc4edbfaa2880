#pragma once

#include "Platform/Foundation/CaseError.hpp"

#include <stdexcept>

namespace sonaric {

enum class AudioStreamErrorCase { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };

/// Invalid parameters of an `AudioStream`, reported at creation.
class AudioStreamError : public foundation::CaseError<AudioStreamErrorCase> {
public:
    using Case = AudioStreamErrorCase;

    /// The description is the case's name, for example "AudioStreamError.bufferTooSmall".
    explicit AudioStreamError(Case errorCase);

    friend bool operator==(const AudioStreamError& a, const AudioStreamError& b) { return a.errorCase() == b.errorCase(); }
};

}  // namespace sonaric
