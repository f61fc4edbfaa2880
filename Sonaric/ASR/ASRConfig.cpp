#include "Sonaric/ASR/ASRConfig.hpp"

#include <stdexcept>

namespace sonaric {

ASRConfig ASRConfig::defaults() {
    static const ASRConfig value{};
    return value;
}

std::optional<std::string> ASRConfig::validationError() const {
    if (sampleRate <= 0) return "sampleRate must be positive (is " + std::to_string(sampleRate) + ")";
    if (streamingThreshold < 0) {
        return "streamingThreshold must not be negative (is " + std::to_string(streamingThreshold) + ")";
    }
    if (auto error = tdtConfig.validationError()) return "tdtConfig." + *error;
    return std::nullopt;
}

void ASRConfig::validate() const {
    if (auto error = validationError()) throw std::invalid_argument("Invalid ASR configuration: " + *error);
}

}  // namespace sonaric
