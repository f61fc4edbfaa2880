// The sliding-window recogniser with the streaming preset over the full-size Parakeet-shaped
// model set (random weights; written into a temporary folder and removed afterwards), fed 60 s
// of speech-like audio at real-time speed in 100 ms buffers. Reports when each window's update
// arrived relative to the moment the last sample it needed was fed (a window that waits behind
// another shows as a growing delay), the delay of the last update after the last sample, and
// the peak memory.
//
//   sliding_window_bench [--seconds N] [--layers N] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/ASR/AsrModels.hpp"
#include "Sonaric/Streaming/StreamingAsrManager.hpp"

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;

int main(int argc, char** argv) {
    benchsupport::FastConformerDimensions d;
    double totalSeconds = 60.0;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) totalSeconds = std::stod(argv[++k]);
        else if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--keep") keep = true;
        else {
            std::cerr << "usage: sliding_window_bench [--seconds N] [--layers N] [--keep]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("sliding-window-bench-" + std::to_string(::getpid()));
    const fs::path folder = root / "parakeet-tdt-0.6b-v3-coreml";
    int status = 0;
    try {
        benchsupport::writeParakeetModelSet(folder, d);
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        const sonaric::AsrModels models = sonaric::AsrModels::load(folder, configuration);
        const auto config = sonaric::StreamingAsrConfig::streaming();
        sonaric::StreamingAsrManager manager(config);
        auto updates = manager.transcriptionUpdates();
        manager.start(models, sonaric::AudioSource::microphone);

        const std::vector<float> audio = benchsupport::speechLikeAudio(totalSeconds);
        const std::size_t piece = 1600;
            std::vector<double> arrivals;
        std::thread reader([&] {
            for (const auto& update : updates) {
                (void)update;
                arrivals.push_back(std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
            }
        });
        const auto start = Clock::now();
        auto next = start;
        std::vector<double> fedSeconds;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            std::vector<float> samples(audio.begin() + at, audio.begin() + std::min(audio.size(), at + piece));
            auto format = audio::AudioFormat::makeStandard(16000, 1);
            auto buffer = audio::AudioPCMBuffer::make(*format, static_cast<audio::AudioFrameCount>(samples.size()));
            std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
            buffer->setFrameLength(static_cast<audio::AudioFrameCount>(samples.size()));
            manager.streamAudio(*buffer);
            fedSeconds.push_back(std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        const double lastSampleFed = fedSeconds.back();
        const auto cpuBefore = std::clock();
        manager.finish();
        const double finished = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        manager.cancel();
        reader.join();
        // Window w needs audio up to (w + 1) x chunk + right (13 s, 24 s, 35 s ...); the flush
        // windows need the last sample.
        const auto s = config.validatedSamples();
        std::printf("%.0f s fed at real-time speed in 100 ms buffers; %zu updates; %d interpreter threads; load ",
                    totalSeconds, arrivals.size(), compute::ThreadPool::shared().threads());
        std::fflush(stdout);
        std::system("cat /proc/loadavg");
        for (std::size_t w = 0; w < arrivals.size(); ++w) {
            const std::int64_t needed = std::min<std::int64_t>(static_cast<std::int64_t>((w + 1) * s.chunk + s.right),
                                                               static_cast<std::int64_t>(audio.size()));
            const std::size_t pieceIndex = std::min(fedSeconds.size() - 1, static_cast<std::size_t>((needed + piece - 1) / piece) - 1);
            std::printf("  window %zu: needs %.2f s of audio, update %.3f s after it was fed\n", w, needed / 16000.0,
                        arrivals[w] - fedSeconds[pieceIndex]);
        }
        std::printf("last update %.3f s after the last sample (goal <= 1.0 s); finish returned %.3f s after it; "
                    "CPU time in finish %.2f s; peak memory %.2f GB\n",
                    arrivals.empty() ? -1.0 : arrivals.back() - lastSampleFed, finished - lastSampleFed,
                    static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC, benchsupport::peakMemoryGB());
    } catch (const std::exception& error) {
        std::cerr << "sliding_window_bench: " << error.what() << "\n";
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}
