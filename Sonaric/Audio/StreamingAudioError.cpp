#include "Sonaric/Audio/StreamingAudioError.hpp"

#include <utility>

namespace sonaric {

StreamingAudioError::StreamingAudioError(std::string message)
    : CaseError(Case::processingFailed, "Processing failed: " + message), message_(std::move(message)) {}

StreamingAudioError StreamingAudioError::processingFailed(std::string message) {
    return StreamingAudioError(std::move(message));
}

}  // namespace sonaric
