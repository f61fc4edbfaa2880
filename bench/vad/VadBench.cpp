// Benchmark of voice-activity detection on a model of the real size: a Silero-v6-shaped model
// for 256 ms chunks (random fp16 weights) is written into the build folder, loaded, and run
// chunk by chunk with the state carried over an hour of speech-like audio, pinned to one core.
// Prints milliseconds per chunk (wall clock and CPU time), the real-time factor and the load.
// Pinned, the interpreter still hands each operation to its worker threads, which then take
// turns on that one core; --all-cores lets them spread out.
//
//   vad_bench [--seconds S] [--all-cores] [--keep]

#include "SileroVadWriter.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/VAD/VadManager.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

using benchsupport::Clock;
using benchsupport::seconds;

namespace {

// Keeps this process, and every thread it starts later, on the first core it may use.
int pinToOneCore() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0 ? cpu : -1;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    double audioSeconds = 3600;
    bool allCores = false, keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) audioSeconds = std::stod(argv[++k]);
        else if (arg == "--all-cores") allCores = true;
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: vad_bench [--seconds S] [--all-cores] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: vad_bench [--seconds S] [--all-cores] [--keep] [--help]\n";
            return 2;
        }
    }
    const int core = allCores ? -1 : pinToOneCore();
    if (!allCores && core < 0) std::cerr << "could not pin to one core; timing on all cores\n";

    const auto base = std::filesystem::absolute(argv[0]).parent_path() / ("vad-bench-model-" + std::to_string(::getpid()));
    const auto folder = base / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
    const std::uint64_t parameters = benchsupport::writeSileroVadModel(folder.string());
    std::printf("wrote %s: %llu parameters\n", folder.c_str(), static_cast<unsigned long long>(parameters));

    int status = 0;
    try {
        auto start = Clock::now();
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        sonaric::VadManager manager(sonaric::VadConfig::defaults(), coreml::MLModel::load(folder, configuration));
        std::printf("load: %.3f s\n", seconds(start));

        // A minute of audio, cycled: the model sees every chunk with the state of the one before.
        const std::vector<float> audio = benchsupport::speechLikeAudio(60.0);
        const std::size_t chunksPerCycle = audio.size() / 4096;
        const auto chunks = static_cast<std::size_t>(audioSeconds * 16000 / 4096);
        sonaric::VadState state = sonaric::VadState::initial();
        auto chunkAt = [&](std::size_t i) {
            return std::span<const float>(audio).subspan((i % chunksPerCycle) * 4096, 4096);
        };
        for (std::size_t i = 0; i < 20; ++i) state = manager.processChunk(chunkAt(i), state).outputState;  // warm-up

        std::vector<double> perChunk;
        perChunk.reserve(chunks);
        const double cpuStart = benchsupport::cpuSeconds();
        start = Clock::now();
        for (std::size_t i = 0; i < chunks; ++i) {
            const auto chunkStart = Clock::now();
            state = manager.processChunk(chunkAt(i), state).outputState;
            perChunk.push_back(seconds(chunkStart) * 1000);
        }
        const double wall = seconds(start);
        const double cpu = benchsupport::cpuSeconds() - cpuStart;
        std::sort(perChunk.begin(), perChunk.end());
        const double processed = static_cast<double>(chunks) * 4096 / 16000;
        std::printf("%s, %zu chunks of 256 ms (%.0f s of audio)\n",
                    core >= 0 ? ("one core (cpu " + std::to_string(core) + ")").c_str() : "all cores", chunks, processed);
        std::printf("per chunk: mean %.3f ms, median %.3f ms, p95 %.3f ms (goal <= 2 ms); CPU time %.3f ms\n",
                    wall * 1000 / static_cast<double>(chunks), perChunk[perChunk.size() / 2],
                    perChunk[perChunk.size() * 95 / 100], cpu * 1000 / static_cast<double>(chunks));
        std::printf("real-time factor: %.5f (%.1f s for %.0f s of audio)\n", wall / processed, wall, processed);
        std::printf("load average: %s\n", benchsupport::loadAverage().c_str());
    } catch (const std::exception& error) {
        std::cerr << "failed: " << error.what() << "\n";
        status = 1;
    }
    if (!keep) std::filesystem::remove_all(base);
    return status;
}
