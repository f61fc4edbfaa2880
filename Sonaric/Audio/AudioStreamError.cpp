#include "Sonaric/Audio/AudioStreamError.hpp"

#include <string>

namespace sonaric {

namespace {

const char* caseName(AudioStreamError::Case errorCase) {
    switch (errorCase) {
    case AudioStreamError::Case::bufferTooSmall: return "AudioStreamError.bufferTooSmall";
    case AudioStreamError::Case::invalidChunkSkip: return "AudioStreamError.invalidChunkSkip";
    case AudioStreamError::Case::invalidChunkDuration: return "AudioStreamError.invalidChunkDuration";
    }
    return "AudioStreamError";
}

}  // namespace

AudioStreamError::AudioStreamError(Case errorCase) : CaseError(errorCase, caseName(errorCase)) {}

}  // namespace sonaric
