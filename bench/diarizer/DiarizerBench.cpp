// The online diarizer on a 10-minute recording with full-size models (random weights, the real
// shapes), written at run time into a temporary folder. Reports the real-time factor, the CPU
// time, the stage times and the peak memory. With --segmentation N it times N calls of the
// segmentation model alone on one 10 s chunk (its recurrent layers are thousands of small steps).
// With --embedding N it times N calls of the offline diarizer's speaker network (the same ResNet34
// on a window's filterbank) alone, three speakers of one window per call as the pipeline feeds it.
//
//   diarizer_bench [--minutes M] [--segmentation N] [--embedding N] [--keep]

#include "DiarizerModelWriter.hpp"

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Diarizer/DiarizerManager.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/PredictionTimes.hpp"
#include "bench/support/SpeechLikeAudio.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <chrono>
#include <vector>
#include <string>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::cpuSeconds;
using benchsupport::loadAverage;

namespace {

void benchPipeline(const fs::path& root, const coreml::MLModelConfiguration& configuration, double minutes) {
    auto start = Clock::now();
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
}

/// One 10 s chunk through the segmentation model, `calls` times after a warm-up call.
void timeSegmentation(const fs::path& model, const coreml::MLModelConfiguration& configuration, int calls) {
    auto segmentation = coreml::MLModel::load(model, configuration);
    auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 160000}, coreml::MLMultiArrayDataType::float32);
    const auto samples = benchsupport::speechLikeAudio(10);
    for (std::int64_t k = 0; k < 160000; ++k) audio->setValue(k, samples[static_cast<std::size_t>(k)]);
    const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio", audio}});
    const auto t = benchsupport::timePredictions(*segmentation, input, calls);
    std::printf("segmentation of one 10 s chunk, %d threads: median %.1f ms, min %.1f ms, CPU %.1f ms per call (%.2f s per minute "
                "of audio at 10 s steps); load average before %s, after %s\n",
                compute::ThreadPool::shared().threads(), t.medianMs, t.fastestMs, t.cpuMs, t.medianMs * 6e-3,
                t.loadBefore.c_str(), t.loadAfter.c_str());
}

/// One window's filterbank with three speaker masks through the offline speaker network, `calls`
/// times after a warm-up call.
void timeSpeakerNetwork(const fs::path& model, const coreml::MLModelConfiguration& configuration, int calls) {
    auto network = coreml::MLModel::load(model, configuration);
    constexpr std::int64_t rows = 3, frames = 998, bins = 80, maskFrames = 589;
    auto features = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{rows, frames, bins}, coreml::MLMultiArrayDataType::float32);
    auto masks = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{rows, maskFrames}, coreml::MLMultiArrayDataType::float32);
    const auto samples = benchsupport::speechLikeAudio(1);
    for (std::int64_t k = 0; k < frames * bins; ++k) {
        const float v = samples[static_cast<std::size_t>(k % static_cast<std::int64_t>(samples.size()))] * 4.0f;
        for (std::int64_t r = 0; r < rows; ++r) features->setValue(r * frames * bins + k, v);
    }
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t t = 0; t < maskFrames; ++t) masks->setValue(r * maskFrames + t, (t / 50) % rows == r ? 1.0f : 0.0f);
    }
    const coreml::MLDictionaryFeatureProvider input(
        std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"fbank_features", features}, {"weights", masks}});
    const auto t = benchsupport::timePredictions(*network, input, calls);
    std::printf("speaker network, one window with %lld speakers, %d threads: median %.1f ms, min %.1f ms, CPU %.1f ms per call; "
                "load average before %s, after %s\n",
                static_cast<long long>(rows), compute::ThreadPool::shared().threads(), t.medianMs, t.fastestMs, t.cpuMs,
                t.loadBefore.c_str(), t.loadAfter.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    bool keep = false;
    int segmentationCalls = 0;
    int embeddingCalls = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--minutes" && k + 1 < argc) {
            minutes = std::stod(argv[++k]);
        } else if (arg == "--segmentation" && k + 1 < argc) {
            segmentationCalls = std::max(1, std::stoi(argv[++k]));
        } else if (arg == "--embedding" && k + 1 < argc) {
            embeddingCalls = std::max(1, std::stoi(argv[++k]));
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--help") {
            std::cout << "usage: diarizer_bench [--minutes M] [--segmentation N] [--embedding N] [--keep] [--help]\n";
            return 0;
 } else {
            std::cerr << "usage: diarizer_bench [--minutes M] [--segmentation N] [--embedding N] [--keep] [--help]\n";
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

        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        if (embeddingCalls > 0) {
            benchsupport::writeSpeakerEmbeddingModel((root / "speaker.mlmodelc").string());
            timeSpeakerNetwork(root / "speaker.mlmodelc", configuration, embeddingCalls);
        } else if (segmentationCalls > 0) {
            timeSegmentation(root / "pyannote_segmentation.mlmodelc", configuration, segmentationCalls);
        } else {
            benchPipeline(root, configuration, minutes);
        }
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
