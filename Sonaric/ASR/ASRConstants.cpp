#include "Sonaric/ASR/ASRConstants.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace sonaric {

int ASRConstants::calculateEncoderFrames(std::int64_t sampleCount) {
    const double frames = std::ceil(static_cast<double>(sampleCount) / static_cast<double>(samplesPerEncoderFrame));
    if (!(frames >= static_cast<double>(std::numeric_limits<int>::min()) &&
          frames <= static_cast<double>(std::numeric_limits<int>::max()))) {
        throw std::out_of_range("no encoder frame count for " + std::to_string(sampleCount) + " samples");
    }
    return static_cast<int>(frames);
}

}  // namespace sonaric
