#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"

#include <algorithm>
#include <cstring>

namespace sonaric {

void StreamingAudioSampleSource::copyRange(const void* samples, std::int64_t sampleCount, float* destination,
                                           std::int64_t offset, std::int64_t count) {
    if (count <= 0 || sampleCount <= 0) {
        return;
    }
    offset = std::max<std::int64_t>(offset, 0);
    if (offset >= sampleCount) {
        return;
    }
    const std::int64_t copied = std::min(count, sampleCount - offset);
    std::memcpy(destination, static_cast<const std::uint8_t*>(samples) + offset * 4,
                static_cast<std::size_t>(copied) * 4);
}

}  // namespace sonaric
