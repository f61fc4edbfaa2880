#include "Platform/Audio/AudioFormat.hpp"

#include <cmath>
#include <cstdio>

namespace audio {

const char* toString(AudioCommonFormat format) {
    switch (format) {
    case AudioCommonFormat::pcmFormatFloat32: return "Float32";
    case AudioCommonFormat::pcmFormatFloat64: return "Float64";
    case AudioCommonFormat::pcmFormatInt16: return "Int16";
    case AudioCommonFormat::pcmFormatInt32: return "Int32";
    }
    return "Float32";
}

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             std::uint32_t channelCount, bool interleaved) {
    if (!(sampleRate >= minimumSampleRate && sampleRate <= maximumSampleRate) || channelCount == 0 ||
        channelCount > maximumChannelCount) {
        return std::nullopt;
    }
    return AudioFormat(commonFormat, sampleRate, channelCount, interleaved);
}

std::optional<AudioFormat> AudioFormat::makeStandard(double sampleRate, std::uint32_t channelCount) {
    return make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channelCount, false);
}

std::string AudioFormat::description() const {
    char rate[64];
    std::snprintf(rate, sizeof rate, "%g", sampleRate_);
    return std::to_string(channelCount_) + " ch, " + rate + " Hz, " + toString(commonFormat_) + ", " +
           (interleaved_ ? "interleaved" : "deinterleaved");
}

}  // namespace audio
