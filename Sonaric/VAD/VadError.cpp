#include "Sonaric/VAD/VadError.hpp"

#include <utility>

namespace sonaric {

VadError::VadError(Case errorCase, const std::string& description, std::string text)
    : CaseError(errorCase, description), text_(std::move(text)) {}

VadError VadError::modelProcessingFailed(const std::string& text) {
    return {Case::modelProcessingFailed, "Model processing failed: " + text, text};
}

VadError VadError::notInitialized() { return {Case::notInitialized, "VAD system not initialized"}; }

VadError VadError::modelLoadingFailed() { return {Case::modelLoadingFailed, "Failed to load VAD model"}; }

}  // namespace sonaric
