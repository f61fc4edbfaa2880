#pragma once

#include "Platform/Audio/AudioCommonFormat.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace audio {

/// A linear PCM stream description: sample rate, channel count, sample type and layout.
/// Interleaved data holds all channels frame by frame in one block; non-interleaved data
/// holds one block per channel.
class AudioFormat {
public:
    /// The largest channel count a format may have.
    static constexpr std::uint32_t maximumChannelCount = 1024;

    /// The sample rates a format may have: what the file formats and the converter support.
    /// A file header that claims 1 Hz would otherwise make a resampler upsample to 16 kHz
    /// sixteen-thousandfold.
    static constexpr double minimumSampleRate = 1000.0;
    static constexpr double maximumSampleRate = 384000.0;

    /// Nothing when the sample rate is outside [`minimumSampleRate`, `maximumSampleRate`]
    /// (or not a number) or the channel count is 0 or above `maximumChannelCount`.
    static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                           std::uint32_t channelCount, bool interleaved);

    /// The standard processing format: 32-bit float, non-interleaved. Same validity rules.
    static std::optional<AudioFormat> makeStandard(double sampleRate, std::uint32_t channelCount);

    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channelCount_; }
    AudioCommonFormat commonFormat() const { return commonFormat_; }
    bool isInterleaved() const { return interleaved_; }

    /// For example "2 ch, 44100 Hz, Float32, deinterleaved".
    std::string description() const;

    /// Two formats are equal when rate, channel count, sample type and layout all agree.
    bool operator==(const AudioFormat& other) const = default;

private:
    AudioFormat(AudioCommonFormat commonFormat, double sampleRate, std::uint32_t channelCount, bool interleaved)
        : commonFormat_(commonFormat), sampleRate_(sampleRate), channelCount_(channelCount),
          interleaved_(interleaved) {}

    AudioCommonFormat commonFormat_;
    double sampleRate_;
    std::uint32_t channelCount_;
    bool interleaved_;
};

}  // namespace audio
