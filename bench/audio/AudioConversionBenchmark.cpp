// Speed of converting a 10-minute 44.1 kHz stereo WAV file to 16 kHz mono float samples, as
// a multiple of real time (goal: at least 300× on one core), for the in-memory path, the
// disk-backed path and the bare conversion of a buffer already in memory.
// Run a Release build: build/bench/audio/audio_conversion_bench [minutes]

#include "Platform/Audio/AudioFile.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Audio/StreamingAudioSourceFactory.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

namespace {

constexpr double inputRate = 44100.0;

/// Voice-like content: a few harmonics with a slow vibrato and some noise, different per channel.
audio::AudioPCMBuffer makeAudio(double seconds) {
    const auto frames = static_cast<audio::AudioFrameCount>(seconds * inputRate);
    auto buffer = *audio::AudioPCMBuffer::make(*audio::AudioFormat::makeStandard(inputRate, 2), frames);
    std::mt19937 generator(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    double phase = 0.0;
    for (audio::AudioFrameCount i = 0; i < frames; ++i) {
        const double t = i / inputRate;
        phase += 2.0 * M_PI * (140.0 + 20.0 * std::sin(2.0 * M_PI * 0.5 * t)) / inputRate;
        const float voice = static_cast<float>(0.3 * std::sin(phase) + 0.15 * std::sin(3.0 * phase) +
                                               0.05 * std::sin(9.0 * phase));
        buffer.floatChannelData()[0][i] = voice + noise(generator);
        buffer.floatChannelData()[1][i] = 0.8f * voice + noise(generator);
    }
    buffer.setFrameLength(frames);
    return buffer;
}

/// Best wall-clock seconds of `runs` runs.
double bestOf(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void report(const char* name, double audioSeconds, double seconds) {
    std::printf("%-44s %8.3f s   %7.0f x real time   %s\n", name, seconds, audioSeconds / seconds,
                audioSeconds / seconds >= 300.0 ? "(goal 300x met)" : "(below the 300x goal)");
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    const double audioSeconds = minutes * 60.0;
    const auto folder = std::filesystem::temp_directory_path() / ("audio-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const auto wav = folder / "input.wav";

    const auto audioBuffer = makeAudio(audioSeconds);
    {
        audio::AudioFile file(wav, audio::AudioFileType::wavInt16, inputRate, 2);
        file.write(audioBuffer);
        file.close();
    }
    std::printf("%.1f minutes of 44.1 kHz stereo 16-bit WAV (%.0f MB) to 16 kHz mono float, best of 3:\n", minutes,
                std::filesystem::file_size(wav) / 1e6);

    const sonaric::AudioConverter converter;
    std::size_t produced = 0;
    report("whole file in memory (resampleAudioFile)", audioSeconds,
           bestOf(3, [&] { produced = converter.resampleAudioFile(wav).size(); }));
    report("disk-backed (makeDiskBackedSource)", audioSeconds, bestOf(3, [&] {
               const auto [source, seconds] = sonaric::StreamingAudioSourceFactory().makeDiskBackedSource(wav, 16000);
               produced = static_cast<std::size_t>(source.sampleCount());
               source.cleanup();
           }));
    report("buffer already in memory (resampleBuffer)", audioSeconds,
           bestOf(3, [&] { produced = converter.resampleBuffer(audioBuffer).size(); }));
    std::printf("samples produced: %zu (expected %.0f)\n", produced, audioSeconds * 16000.0);

    std::filesystem::remove_all(folder);
    return 0;
}
