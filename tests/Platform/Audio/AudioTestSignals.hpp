#pragma once

// Signals, spectra and files for the audio tests. Header-only so that every audio test
// folder can include it.

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace audiotest {

/// amplitude × sin(2π f t), t = i / rate.
inline std::vector<float> tone(double frequency, double sampleRate, std::size_t count, double amplitude = 0.5) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                             static_cast<double>(i) / sampleRate));
    }
    return samples;
}

/// Amplitude of the sinusoid at `frequency` in `samples[begin, end)` (Goertzel).
inline double amplitudeAt(const std::vector<float>& samples, double frequency, double sampleRate,
                          std::size_t begin = 0, std::size_t end = SIZE_MAX) {
    end = std::min(end, samples.size());
    const double w = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(end - begin);
}

/// The frequency, on a 10 Hz grid between 50 Hz and Nyquist, with the largest amplitude.
inline double dominantFrequency(const std::vector<float>& samples, double sampleRate) {
    double best = 0.0;
    double bestAmplitude = -1.0;
    for (double f = 50.0; f < sampleRate / 2.0; f += 10.0) {
        const double a = amplitudeAt(samples, f, sampleRate);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = f;
        }
    }
    return best;
}

/// Largest |a[i] - b[i]| over [begin, end).
inline double maxDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t begin,
                            std::size_t end) {
    double worst = 0.0;
    for (std::size_t i = begin; i < end && i < a.size() && i < b.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
    }
    return worst;
}

/// A standard (float32, non-interleaved) buffer holding these channels.
inline audio::AudioPCMBuffer makeBuffer(const std::vector<std::vector<float>>& channels, double sampleRate) {
    const auto format = audio::AudioFormat::makeStandard(sampleRate, static_cast<std::uint32_t>(channels.size()));
    auto buffer = audio::AudioPCMBuffer::make(*format, static_cast<audio::AudioFrameCount>(channels[0].size()));
    for (std::size_t c = 0; c < channels.size(); ++c) {
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    }
    buffer->setFrameLength(static_cast<audio::AudioFrameCount>(channels[0].size()));
    return std::move(*buffer);
}

/// Channel `c` of a standard buffer as a vector.
inline std::vector<float> channel(const audio::AudioPCMBuffer& buffer, std::size_t c = 0) {
    const float* data = buffer.floatChannelData()[c];
    return std::vector<float>(data, data + buffer.frameLength());
}

/// Writes these channels (equal lengths) to an audio file.
inline void writeFile(const std::filesystem::path& path, audio::AudioFileType type, double sampleRate,
                      const std::vector<std::vector<float>>& channels) {
    audio::AudioFile file(path, type, sampleRate, static_cast<std::uint32_t>(channels.size()));
    if (!channels[0].empty()) {
        file.write(makeBuffer(channels, sampleRate));
    }
    file.close();
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A fresh folder under the temporary folder, removed with everything in it.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("audio-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace audiotest
