#pragma once

#include <cstddef>

namespace audio {

/// The sample types a PCM buffer can hold.
enum class AudioCommonFormat {
    pcmFormatFloat32,
    pcmFormatFloat64,
    pcmFormatInt16,
    pcmFormatInt32,
};

/// Bytes of one sample of this type.
constexpr std::size_t bytesPerSample(AudioCommonFormat format) {
    switch (format) {
    case AudioCommonFormat::pcmFormatFloat32: return 4;
    case AudioCommonFormat::pcmFormatFloat64: return 8;
    case AudioCommonFormat::pcmFormatInt16: return 2;
    case AudioCommonFormat::pcmFormatInt32: return 4;
    }
    return 4;
}

/// "Float32", "Float64", "Int16" or "Int32".
const char* toString(AudioCommonFormat format);

}  // namespace audio
