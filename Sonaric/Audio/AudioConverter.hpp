#pragma once

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonaric {

/// Turns audio into the samples the recognisers consume: by default 16 kHz mono 32-bit
/// float. Every operation returns channel 0 of the converted audio at the target rate and
/// throws `AudioConverterError` (or, for files, the platform's `audio::AudioError`) on
/// failure.
///
/// Immutable after creation: every call makes its own platform converter and buffers, so one
/// instance may be used from several threads at once.
class AudioConverter {
public:
    /// 32-bit float, 16000 Hz, 1 channel, non-interleaved.
    static const audio::AudioFormat& defaultTargetFormat();

    explicit AudioConverter(std::optional<audio::AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const audio::AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    /// A buffer already in the target format gives a copy of its channel 0; any other buffer
    /// is converted to the target format.
    std::vector<float> resampleBuffer(const audio::AudioPCMBuffer& buffer) const;
    /// Reads the whole file into memory and converts it. Long files belong to the
    /// disk-backed path (`StreamingAudioSourceFactory`).
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    /// The same for a path given as text.
    std::vector<float> resampleAudioFile(const std::string& path) const;
    /// Mono samples at `sampleRate` to the target rate.
    std::vector<float> resample(const std::vector<float>& samples, double sampleRate) const;
    /// The conversion proper, to `format`. Buffers of 3 or more channels are averaged into one
    /// channel and interpolated linearly whatever `format` says.
    std::vector<float> convertBuffer(const audio::AudioPCMBuffer& buffer, const audio::AudioFormat& format) const;

private:
    std::vector<float> convertWithPlatform(const audio::AudioPCMBuffer& buffer, const audio::AudioFormat& format) const;
    std::vector<float> mixDownAndInterpolate(const audio::AudioPCMBuffer& buffer, const audio::AudioFormat& format) const;

    AppLogger logger_;
    audio::AudioFormat targetFormat_;
    bool debug_;
};

}  // namespace sonaric
