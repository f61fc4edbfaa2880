// The online diarizer on a 10-minute recording with full-size models (random weights, the real
// shapes), written at run time into a temporary folder. Reports the real-time factor, the CPU
// time, the stage times and the peak memory.
//
//   diarizer_bench [--minutes M] [--keep]

#include "DiarizerModelWriter.hpp"

#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/SpeechLikeAudio.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::cpuSeconds;
using benchsupport::loadAverage;

int main(int argc, char** argv) {
    double minutes = 10;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--minutes" && k + 1 < argc) {
            minutes = std::stod(argv[++k]);
        } else if (arg == "--keep") {
            keep = true;
        } else {
            std::cerr << "usage: diarizer_bench [--minutes M] [--keep]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("diarizer-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        auto start = Clock::now();
        const auto segmentationParameters = benchsupport::writeSegmentationModel((root / "pyannote_segmentation.mlmodelc").string());
        const auto embeddingParameters = benchsupport::writeEmbeddingModel((root / "wespeaker_v2.mlmodelc").string());
        std::printf("wrote the models to %s (segmentation %.2f M, embedding %.2f M parameters) in %.1f s\n", root.c_str(),
                    static_cast<double>(segmentationParameters) / 1e6, static_cast<double>(embeddingParameters) / 1e6, seconds(start));

        start = Clock::now();
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        const auto models = sonaric::DiarizerModels::load(root / "pyannote_segmentation.mlmodelc", root / "wespeaker_v2.mlmodelc",
                                                          configuration);
        sonaric::DiarizerConfig config;
        config.debugMode = true;
        sonaric::DiarizerManager manager(config);
        manager.initialize(models);
        std::printf("load: %.2f s, %d threads, peak memory after load %.2f GB\n", seconds(start), compute::ThreadPool::shared().threads(),
                    benchsupport::peakMemoryGB());

        const auto audio = benchsupport::speechLikeAudio(minutes * 60);
        manager.diarize(std::span<const float>(audio).first(160000));   // first-call allocations
        const std::string loadBefore = loadAverage();
        const double cpuBefore = cpuSeconds();
        start = Clock::now();
        const auto result = manager.diarize(audio);
        const double wall = seconds(start);
        const double cpu = cpuSeconds() - cpuBefore;
        const double audioSeconds = minutes * 60;
        const auto& t = *result.timings;
        std::printf("%.0f s of audio in %.2f s: real-time factor %.4f (goal <= 0.02), CPU %.1f s (%.1f cores busy)\n", audioSeconds,
                    wall, wall / audioSeconds, cpu, cpu / wall);
        std::printf("stages: segmentation %.2f s, embeddings %.2f s, clustering %.3f s; %zu turns, %zu speakers\n",
                    t.segmentationSeconds, t.embeddingExtractionSeconds, t.speakerClusteringSeconds, result.segments.size(),
                    result.speakerDatabase->size());
        std::printf("peak memory %.2f GB; load average before %s, after %s\n", benchsupport::peakMemoryGB(), loadBefore.c_str(),
                    loadAverage().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "diarizer_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return status;
}
