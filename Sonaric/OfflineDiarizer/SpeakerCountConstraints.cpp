#include "Sonaric/OfflineDiarizer/SpeakerCountConstraints.hpp"

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <algorithm>
#include <string>

namespace sonaric {

SpeakerCountConstraints SpeakerCountConstraints::resolve(int64_t embeddingCount, std::optional<int64_t> numSpeakers,
                                                         std::optional<int64_t> minSpeakers,
                                                         std::optional<int64_t> maxSpeakers) {
    static const AppLogger logger("SpeakerCountConstraints");
    const int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : embeddingCount;
    const int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    int64_t max = std::max<int64_t>(1, std::min(upper, embeddingCount));
    int64_t min = std::max<int64_t>(1, std::min(lower, embeddingCount));
    if (min > max) {
        logger.warning("minSpeakers (" + std::to_string(min) + ") > maxSpeakers (" + std::to_string(max) +
                       "); clamping minSpeakers to " + std::to_string(max));
        min = max;
    }
    SpeakerCountConstraints result;
    result.minSpeakers = min;
    result.maxSpeakers = max;
    if (min == max) result.numSpeakers = min;
    logger.debug("Resolved constraints: numSpeakers=" +
                 (result.numSpeakers ? std::to_string(*result.numSpeakers) : std::string("nil")) +
                 ", min=" + std::to_string(min) + ", max=" + std::to_string(max));
    return result;
}

}  // namespace sonaric
