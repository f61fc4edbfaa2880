#include "Sonaric/Qwen3/Qwen3StreamingConfig.hpp"

#include <cmath>
#include <stdexcept>

namespace sonaric {

std::optional<std::string> Qwen3StreamingConfig::validationError() const {
    if (!std::isfinite(maxAudioSeconds) || maxAudioSeconds < 0) {
        return "maxAudioSeconds must be a finite, non-negative number of seconds";
    }
    return std::nullopt;
}

void Qwen3StreamingConfig::validate() const {
    if (auto error = validationError()) throw std::invalid_argument(*error);
}

}  // namespace sonaric
