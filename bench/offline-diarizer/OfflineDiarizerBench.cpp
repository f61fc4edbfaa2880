// The offline diarizer on 10-minute and 1-hour recordings with full-size models (random weights,
// the real shapes) written at run time into a temporary folder and loaded as the toolkit loads
// them: the segmentation network of the online diarizer (sinc convolution, 4-layer bidirectional
// LSTM of 128, 7 powerset classes), the 80-bin filterbank, the ResNet34 speaker network with
// statistics pooling (256 values) and a 256 -> 128 PLDA projection (segmentation, speaker
// network and PLDA with a flexible batch of 1 to 32, as the pipeline feeds them). Reports the
// real-time factor, the CPU time, the stage times and the peak memory. With --segmentation N it
// times N calls of the segmentation model alone at a batch of 1 and of 32 windows instead.
//
//   offline_diarizer_bench [--minutes M]... [--segmentation N] [--keep]   (default: 10 and 60 minutes)

#include "bench/diarizer/DiarizerModelWriter.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/PredictionTimes.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/CoreML/MLDictionaryFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/ModelStore/ModelNames.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerManager.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::cpuSeconds;
using benchsupport::loadAverage;

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<std::uint32_t>(bytes[i]) << 16) |
                                (i + 1 < bytes.size() ? static_cast<std::uint32_t>(bytes[i + 1]) << 8 : 0) |
                                (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
    }
    return out;
}

/// The four models and the PLDA parameters in the repository folder the model store uses.
void writeModels(const fs::path& folder) {
    namespace names = sonaric::ModelNames::OfflineDiarizer;
    const auto segmentation = benchsupport::writeSegmentationModel((folder / names::segmentationFile).string(), true);
    const auto fbank = benchsupport::writeFilterbankModel((folder / names::fbankFile).string());
    const auto embedding = benchsupport::writeSpeakerEmbeddingModel((folder / names::embeddingFile).string());
    const auto plda = benchsupport::writePldaModel((folder / names::pldaRhoFile).string());
    std::vector<float> psi(128);
    for (std::size_t k = 0; k < psi.size(); ++k) psi[k] = 0.5f + 7.5f * static_cast<float>(k) / 127.0f;
    std::vector<std::uint8_t> bytes(psi.size() * 4);
    std::memcpy(bytes.data(), psi.data(), bytes.size());
    nlohmann::json parameters;
    parameters["tensors"]["psi"] = {{"dtype", "float32"}, {"shape", {128}}, {"data_base64", base64(bytes)}};
    std::ofstream(folder / "plda-parameters.json") << parameters.dump();
    std::printf("parameters: segmentation %.2f M, filterbank %.2f M, embedding %.2f M, PLDA %.3f M\n", segmentation / 1e6,
                fbank / 1e6, embedding / 1e6, plda / 1e6);
}

/// The segmentation model alone: `calls` calls at a batch of 1 and of 32 windows of speech-like
/// audio after a warm-up call each, reported per window.
void timeSegmentation(const fs::path& model, int calls) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
    auto segmentation = coreml::MLModel::load(model, configuration);
    const auto samples = benchsupport::speechLikeAudio(10 + 31);
    for (const std::int64_t batch : {1, 32}) {
        auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{batch, 1, 160000}, coreml::MLMultiArrayDataType::float32);
        auto* rows = static_cast<float*>(audio->dataPointer());
        for (std::int64_t b = 0; b < batch; ++b) std::copy_n(samples.begin() + b * 16000, 160000, rows + b * 160000);
        const coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"audio", audio}});
        const auto t = benchsupport::timePredictions(*segmentation, input, calls);
        const double perWindow = static_cast<double>(batch);
        std::printf("segmentation at batch %lld, %d threads: median %.1f ms, min %.1f ms, CPU %.1f ms per window (%.2f s per 10 "
                    "minutes); load average before %s, after %s\n",
                    static_cast<long long>(batch), compute::hardwareThreads(), t.medianMs / perWindow, t.fastestMs / perWindow,
                    t.cpuMs / perWindow, t.medianMs / perWindow * 0.3, t.loadBefore.c_str(), t.loadAfter.c_str());
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> minutes;
    bool keep = false;
    int segmentationCalls = 0;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--minutes" && k + 1 < argc) {
            minutes.push_back(std::stod(argv[++k]));
        } else if (arg == "--segmentation" && k + 1 < argc) {
            segmentationCalls = std::max(1, std::stoi(argv[++k]));
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--help") {
            std::cout << "usage: offline_diarizer_bench [--minutes M]... [--segmentation N] [--keep] [--help]\n";
            return 0;
 } else {
            std::cerr << "usage: offline_diarizer_bench [--minutes M]... [--segmentation N] [--keep] [--help]\n";
            return 2;
 }
    }
    if (minutes.empty()) minutes = {10, 60};
    const fs::path root = fs::temp_directory_path() / ("offline-diarizer-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        auto start = Clock::now();
        if (segmentationCalls > 0) {
            namespace names = sonaric::ModelNames::OfflineDiarizer;
            const fs::path model = root / names::segmentationFile;
            benchsupport::writeSegmentationModel(model.string(), true);
            timeSegmentation(model, segmentationCalls);
            if (!keep) fs::remove_all(root);
            return 0;
        }
        writeModels(root / "speaker-diarization-coreml");
        std::printf("wrote the models in %.1f s\n", seconds(start));
        start = Clock::now();
        sonaric::OfflineDiarizerManager manager(sonaric::OfflineDiarizerConfig::defaultConfig());
        manager.prepareModels(root);
        std::printf("load: %.2f s, %d threads, peak memory after load %.2f GB\n", seconds(start), compute::hardwareThreads(),
                    benchsupport::peakMemoryGB());
        std::fflush(stdout);
        for (const double m : minutes) {
            const auto audio = benchsupport::speechLikeAudio(m * 60.0);
            const std::string loadBefore = loadAverage();
            const double cpu = cpuSeconds();
            start = Clock::now();
            const auto result = manager.process(audio);
            const double wall = seconds(start);
            const double used = cpuSeconds() - cpu;
            std::set<std::string> speakers;
            for (const auto& segment : result.segments) speakers.insert(segment.speakerId);
            nlohmann::json out;
            out["audioMinutes"] = m;
            out["seconds"] = wall;
            out["realTimeFactor"] = wall / (m * 60.0);
            out["goalRealTimeFactor"] = 0.025;
            out["cpuSeconds"] = used;
            out["segments"] = result.segments.size();
            out["speakers"] = speakers.size();
            if (result.timings) {
                out["segmentationSeconds"] = result.timings->segmentationSeconds;
                out["embeddingSeconds"] = result.timings->embeddingExtractionSeconds;
                out["clusteringSeconds"] = result.timings->speakerClusteringSeconds;
                out["postProcessingSeconds"] = result.timings->postProcessingSeconds;
            }
            out["peakMemoryGB"] = benchsupport::peakMemoryGB();
            out["goalPeakMemoryGB"] = 3.0;
            out["threads"] = compute::hardwareThreads();
            out["loadAverageBefore"] = loadBefore;
            out["loadAverageAfter"] = loadAverage();
            std::printf("%s\n", out.dump().c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "offline_diarizer_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) fs::remove_all(root);
    return status;
}
