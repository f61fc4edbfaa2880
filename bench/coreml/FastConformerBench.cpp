// Benchmark of the Core ML stand-in on an encoder of the size the recogniser runs: a
// FastConformer (8x depthwise-striding subsampling, 24 blocks, d_model 1024, 8 heads with
// relative positions, feed-forward 4096, depthwise convolution kernel 9), about 0.6 B fp16
// parameters. The model is written as a real .mlmodelc (model.mil + weights/weight.bin) into a
// temporary folder, loaded, and run on 15 s of features (1501 frames of 128 mel bins -> 188
// encoder frames). Prints load time, peak resident memory and encode time (and its CPU time, a
// steadier measure on a busy machine), for the fp32 and the BF16 (without BF16 units: int8)
// product paths at 8 and 2 threads side by side (one child process each).
//
// --output FILE writes the last encode's output there as raw floats, to compare paths.
//
//   coreml_encoder_bench [--layers N] [--runs N] [--output FILE] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ComputeVariants.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using benchsupport::Clock;
using benchsupport::seconds;

const char* const kUsage =
    "usage: coreml_encoder_bench [--layers N] [--runs N] [--output FILE] [--keep]\n"
    "  --layers N     encoder layers of the generated model\n"
    "  --runs N       timed predictions (3 by default)\n"
    "  --output FILE  write the last encode's output to FILE (raw floats)\n"
    "  --keep         keep the generated model folder\n";

int main(int argc, char** argv) {
    bool sideBySide = false;
    if (const int status = benchsupport::computeVariants(argc, argv, sideBySide, kUsage); sideBySide) {
        return status;
    }
    benchsupport::FastConformerDimensions d;
    int runs = 3;
    bool keep = false;
    std::string output;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--output" && k + 1 < argc) output = argv[++k];
        else if (arg == "--keep") keep = true;
        else {
            std::cerr << benchsupport::usageWithVariants(kUsage);
            return 2;
        }
    }
    const std::string folder = (std::filesystem::temp_directory_path() / ("coreml-bench-" + std::to_string(::getpid())) / "Encoder.mlmodelc").string();
    auto start = Clock::now();
    const std::uint64_t parameters = benchsupport::writeFastConformerEncoder(folder, d);
    std::printf("wrote %s: %.3f B parameters, %.2f GB of weights in %.2f s\n", folder.c_str(), parameters / 1e9,
                static_cast<double>(std::filesystem::file_size(folder + "/weights/weight.bin")) / 1e9, seconds(start));
    std::fflush(stdout);

    int status = 0;
    try {
        start = Clock::now();
        coreml::MLModel model(folder);
        const double loadSeconds = seconds(start);
        std::printf("load: %.2f s (goal <= 3 s), peak memory after load %.2f GB\n", loadSeconds, benchsupport::peakMemoryGB());
        // The first load keeps the prepared weights in a file written on a thread of its own;
        // the encodes are timed once that is done.
        start = Clock::now();
        compute::PreparedWeightsCache::waitForWrites();
        std::printf("prepared weights kept %.2f s later\n", seconds(start));
        std::fflush(stdout);

        auto mel = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, d.mels, d.frames}, coreml::MLMultiArrayDataType::float32);
        std::mt19937 random(1);
        std::normal_distribution<float> normal;
        for (std::int64_t k = 0; k < mel->count(); ++k) static_cast<float*>(mel->dataPointer())[k] = normal(random);
        coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"mel", mel}});
        double best = 1e9;
        double bestCpu = 1e9;
        for (int r = 0; r < runs; ++r) {
            start = Clock::now();
            const double cpuStart = benchsupport::cpuSeconds();
            auto result = model.prediction(input);
            const double s = seconds(start);
            const double cpu = benchsupport::cpuSeconds() - cpuStart;
            best = std::min(best, s);
            bestCpu = std::min(bestCpu, cpu);
            const auto encoder = result->featureValue("encoder")->multiArrayValue();
            std::printf("encode 15 s of audio: %.3f s, CPU %.2f s (output [%lld, %lld, %lld], first value %.4f)\n", s, cpu,
                        static_cast<long long>(encoder->shape()[0]), static_cast<long long>(encoder->shape()[1]),
                        static_cast<long long>(encoder->shape()[2]), (*encoder)[0]);
            std::fflush(stdout);
            if (r + 1 == runs && !output.empty()) {
                std::vector<float> values(static_cast<std::size_t>(encoder->count()));
                for (std::int64_t e = 0; e < encoder->count(); ++e) values[static_cast<std::size_t>(e)] = static_cast<float>((*encoder)[e]);
                std::ofstream file(output, std::ios::binary);
                file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
                if (!file) throw std::runtime_error("cannot write " + output);
            }
        }
        std::printf("best encode: %.3f s, least CPU %.2f s (goal <= 0.25 s at 8 threads); peak memory %.2f GB (goal <= 1.4 GB); %d threads\n",
                    best, bestCpu, benchsupport::peakMemoryGB(), compute::hardwareThreads());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coreml_encoder_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
    return status;
}
