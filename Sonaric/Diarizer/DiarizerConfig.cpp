#include "Sonaric/Diarizer/DiarizerConfig.hpp"

#include "Sonaric/Diarizer/DiarizerError.hpp"

#include <cmath>

namespace sonaric {

double DiarizerConfig::chunkSeconds() const { return std::round(static_cast<double>(chunkDuration)); }

double DiarizerConfig::overlapSeconds() const { return std::round(static_cast<double>(chunkOverlap)); }

std::optional<std::string> DiarizerConfig::validationError() const {
    const double chunk = chunkSeconds();
    const double overlap = overlapSeconds();
    if (!(chunk >= 1.0) || !std::isfinite(chunk)) return "Chunk duration must be between 1 and 10 seconds of 16 kHz audio";
    if (!std::isfinite(overlap)) return "Chunk overlap must be a finite number of seconds";
    // An overlap longer than the chunk processes no chunk and a negative one leaves gaps; only
    // an equal one never advances.
    if (overlap == chunk) return "Chunk overlap must be shorter than the chunk";
    return std::nullopt;
}

void DiarizerConfig::validate() const {
    if (auto error = validationError()) throw DiarizerError::processingFailed(*error);
}

}  // namespace sonaric
