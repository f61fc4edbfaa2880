// Benchmark of the offline recogniser on a full-size Parakeet-shaped model set with random
// weights: a log-mel preprocessor (512-point frames every 160 samples, 128 bands, per-band
// normalisation), the FastConformer encoder of the Core ML stand-in's own benchmark (24 blocks,
// d_model 1024, 8 heads, feed-forward 4096, depthwise kernel 9, 8x subsampling), a 2-layer LSTM
// prediction network of width 640 over an 8193-token embedding, and a joint network
// 1024 + 640 -> 640 -> 8198 that decides token, probability and duration. The set is written as
// real .mlmodelc folders into a temporary folder (removed afterwards), loaded through the model
// store, and whole transcriptions of 5 s, 15 s and 60 s of audio are timed end to end, for the
// fp32 and the BF16 (without BF16 units: int8) product paths at 8 and 2 threads side by side (one
// child process each). Before that, in a process of its own, the engine's load is timed at a first
// start (weights prepared and kept), at the next start (the kept weights read) and uncached, the
// last two alternated (--load-pairs); --load-only does only that, and with --image squashfs|erofs
// also times next starts from a read-only image of the set (its files keyed by the image file
// its loop device reads) beside next starts from its own folder (needs root for the loop mount). The transcriptions run in a
// process that loaded the engine once, as the application does: loads and releases of the 2.4 GB
// model before them left the fp32 encodes slower by several percent.
//
//   parakeet_bench [--layers N] [--runs N] [--load-pairs N] [--load-only [--image squashfs|erofs]] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ColdAndWarmLoads.hpp"
#include "bench/support/ComputeVariants.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "bench/support/TimedPredictionModel.hpp"
#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/ASR/AsrManager.hpp"
#include "Sonaric/ASR/AsrModels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;

using TimedModel = benchsupport::TimedPredictionModel;

}  // namespace

const char* const kUsage =
    "usage: parakeet_bench [--layers N] [--runs N] [--blank-bias B] [--load-pairs N] [--load-only [--image TYPE]] [--keep]\n"
    "  --layers N      encoder layers of the generated models\n"
    "  --runs N        timed transcriptions (3 by default)\n"
    "  --blank-bias B  bias of the generated joint towards the blank token (6 by default)\n"
    "  --load-pairs N  cold and cached loads, alternated (3 pairs by default)\n"
    "  --load-only     only the loads\n"
    "  --image TYPE    with --load-only: also next starts from a read-only image of the set (squashfs or erofs)\n"
    "  --keep          keep the generated model folder\n";

int main(int argc, char** argv) {
    bool sideBySide = false;
    if (const int status = benchsupport::computeVariants(argc, argv, sideBySide, kUsage); sideBySide) {
        return status;
    }
    benchsupport::FastConformerDimensions d;
    int runs = 3;
    bool keep = false;
    bool loadOnly = false;
    int loadPairs = 3;
    std::string image;
    float blankBias = 6.0f;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--blank-bias" && k + 1 < argc) blankBias = std::stof(argv[++k]);
        else if (arg == "--load-pairs" && k + 1 < argc) loadPairs = std::stoi(argv[++k]);
        else if (arg == "--load-only") loadOnly = true;
        else if (arg == "--image" && k + 1 < argc) image = argv[++k];
        else if (arg == "--keep") keep = true;
        else {
            std::cerr << benchsupport::usageWithVariants(kUsage);
            return 2;
        }
    }
    int status = 0;
    if (!loadOnly) {
        status = benchsupport::runInThisVariant({"--load-only", "--load-pairs", std::to_string(loadPairs), "--layers",
                                                 std::to_string(d.layers), "--blank-bias", std::to_string(blankBias)});
    }
    const fs::path root = fs::temp_directory_path() / ("parakeet-bench-" + std::to_string(::getpid()));
    const fs::path folder = root / "parakeet-tdt-0.6b-v3-coreml";
    try {
        auto start = Clock::now();
        const std::uint64_t parameters = benchsupport::writeParakeetModelSet(folder, d, blankBias);
        std::printf("wrote the model set to %s (encoder %.3f B parameters) in %.1f s\n", folder.c_str(), parameters / 1e9, seconds(start));
        std::fflush(stdout);

        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
        if (loadOnly) {
            // The engine ready: the four models loaded and the manager initialised.
            benchsupport::timeColdAndWarmLoads(
                {folder / "Preprocessor.mlmodelc", folder / "Encoder.mlmodelc", folder / "Decoder.mlmodelc", folder / "JointDecision.mlmodelc"},
                [&] {
                    sonaric::AsrManager manager;
                    manager.initialize(sonaric::AsrModels::load(folder, configuration));
                },
                loadPairs);
            if (!image.empty()) {
                benchsupport::timeLoadsFromReadOnlyImage(folder, image, [&](const fs::path& set) {
                    sonaric::AsrManager manager;
                    manager.initialize(sonaric::AsrModels::load(set, configuration));
                }, loadPairs);
            }
            if (!keep) fs::remove_all(root);
            return status;
        }

        start = Clock::now();
        sonaric::AsrModels models = sonaric::AsrModels::load(folder, configuration);
        auto preprocessor = std::make_shared<TimedModel>(models.preprocessor);
        auto encoder = std::make_shared<TimedModel>(models.encoder);
        auto decoder = std::make_shared<TimedModel>(models.decoder);
        auto joint = std::make_shared<TimedModel>(models.joint);
        models.preprocessor = preprocessor;
        models.encoder = encoder;
        models.decoder = decoder;
        models.joint = joint;
        sonaric::AsrManager manager;
        manager.initialize(models);
        std::printf("load: %.2f s, peak memory after load %.2f GB, %d threads\n", seconds(start), benchsupport::peakMemoryGB(),
                    compute::hardwareThreads());
        // A first start keeps the prepared weights in a file written beside the first
        // predictions; the timings below are those of the engine once that is done.
        start = Clock::now();
        compute::PreparedWeightsCache::waitForWrites();
        std::printf("prepared weights kept %.2f s later\n", seconds(start));
        std::fflush(stdout);

        manager.transcribe(benchsupport::speechLikeAudio(2.0), sonaric::AudioSource::microphone);  // first-call allocations
        struct Goal {
            double seconds;
            double goal;
        };
        for (const Goal& g : {Goal{5.0, 0.0}, Goal{15.0, 0.35}, Goal{60.0, 6.0}}) {
            const std::vector<float> audio = benchsupport::speechLikeAudio(g.seconds);
            double best = 1e9;
            std::size_t tokens = 0;
            std::string stages;
            for (int r = 0; r < runs; ++r) {
                for (auto* model : {preprocessor.get(), encoder.get(), decoder.get(), joint.get()}) model->take();
                start = Clock::now();
                const sonaric::ASRResult result = manager.transcribe(audio, sonaric::AudioSource::microphone);
                const double s = seconds(start);
                tokens = result.tokenTimings ? result.tokenTimings->size() : 0;
                if (s >= best) continue;
                best = s;
                stages.clear();
                for (const auto& [name, model] : {std::pair{"preprocessor", preprocessor.get()}, std::pair{"encoder", encoder.get()},
                                                  std::pair{"prediction network", decoder.get()}, std::pair{"joint", joint.get()}}) {
                    const auto [time, calls] = model->take();
                    char text[96];
                    std::snprintf(text, sizeof text, "%s%s %.3f s / %ld", stages.empty() ? "" : ", ", name, time, calls);
                    stages += text;
                }
            }
            std::printf("%4.0f s of audio: best %.3f s end to end, real-time factor %.3f (%.1fx faster than real time), %zu tokens%s\n",
                        g.seconds, best, best / g.seconds, g.seconds / best, tokens,
                        g.goal > 0 ? (" (goal <= " + std::to_string(g.goal).substr(0, 4) + " s at 8 threads)").c_str() : "");
            std::printf("        %s\n", stages.c_str());
            std::fflush(stdout);
        }
        std::printf("peak memory %.2f GB (goal <= 1.4 GB)\n", benchsupport::peakMemoryGB());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parakeet_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}
