#pragma once

#include <cstdint>
#include <vector>

namespace sonaric {

/// The toolkit's WAV writer.
class AudioWAV {
public:
    AudioWAV() = delete;

    /// The bytes of a 16-bit PCM mono WAV file of `samples`, normalised to their peak: a
    /// 44-byte little-endian header followed by the samples. Values that are not finite numbers
    /// are written as silence. The caller keeps the rate and the data size within 32-bit range.
    static std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate);
};

}  // namespace sonaric
