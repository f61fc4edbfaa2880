// Keyword spotting over 60 s of audio with a full-size CTC model set of random weights: the
// log-mel model of the Parakeet benchmarks ("audio" [1, 240000] -> "melspectrogram_features"
// [1, 128, 1501]) and a FastConformer encoder of the 110M hybrid's size (17 blocks, width 512,
// 8 heads, feed-forward 2048, 8x subsampling) with a CTC head of 1025 classes
// ("ctc_head_raw_output" [1, 188, 1025]). The set is written as real .mlmodelc folders into a
// temporary folder (removed afterwards) and loaded as the toolkit loads it. Reports the time to
// spot 100 terms in 60 s of audio (four overlapping 15 s chunks, log-probabilities included), its
// parts, the CPU time and the peak memory.
//
//   ctc_spotting_bench [--layers N] [--terms N] [--runs N] [--seconds S] [--keep]

#include "bench/support/BenchClock.hpp"
#include "bench/support/ParakeetModelSet.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/Vocabulary/CtcKeywordSpotter.hpp"
#include "Sonaric/Vocabulary/CtcModels.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::seconds;
using benchsupport::cpuSeconds;

constexpr long classes = 1025;

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The Parakeet log-mel model under the CTC models' feature names.
void writeMelModel(const fs::path& folder) {
    benchsupport::writeParakeetPreprocessor(folder);
    std::string text = std::regex_replace(readText(folder / "model.mil"), std::regex("\\baudio_signal\\b"), "audio");
    text = std::regex_replace(text, std::regex("\\bmel\\b"), "melspectrogram_features");
    modelwriter::writeModelFolder(folder, text);
}

/// The FastConformer encoder with the CTC encoder's inputs and a CTC head (its weights in a blob
/// file of their own, as the encoder's file is finished when the head is added).
std::uint64_t writeEncoder(const fs::path& folder, const benchsupport::FastConformerDimensions& d) {
    std::uint64_t parameters = benchsupport::writeFastConformerEncoder(folder.string(), d);
    modelwriter::WeightFileWriter head(folder / "weights" / "head.bin");
    const auto weightOffset = head.addRandomHalves(static_cast<std::uint64_t>(classes * d.model), 1.0f / 16);
    const auto biasOffset = head.addRandomHalves(classes, 0.5f);
    head.close();
    parameters += static_cast<std::uint64_t>(classes * (d.model + 1));
    std::string text = readText(folder / "model.mil");
    const std::string signature = "> mel) {";
    const std::string tail = "        } -> (encoder);";
    const auto signatureAt = text.find(signature);
    const auto tailAt = text.rfind(tail);
    if (signatureAt == std::string::npos || tailAt == std::string::npos) throw std::runtime_error("unexpected encoder program text");
    const long T = 188, D = d.model;
    auto blob = [](std::uint64_t offset) {
        return "BLOBFILE(path = string(\"@model_path/weights/head.bin\"), offset = uint64(" + std::to_string(offset) + "))";
    };
    const std::string w = "tensor<fp16, [" + std::to_string(classes) + ", " + std::to_string(D) + "]>";
    const std::string b = "tensor<fp16, [" + std::to_string(classes) + "]>";
    std::string ops;
    ops += "            " + w + " ctc_w = const()[name = string(\"ctc_w\"), val = " + w + "(" + blob(weightOffset) + ")];\n";
    ops += "            " + b + " ctc_b = const()[name = string(\"ctc_b\"), val = " + b + "(" + blob(biasOffset) + ")];\n";
    ops += "            tensor<fp32, [" + std::to_string(classes) + ", " + std::to_string(D) +
           "]> ctc_w32 = cast(dtype = string(\"fp32\"), x = ctc_w)[name = string(\"ctc_w32\")];\n";
    ops += "            tensor<fp32, [" + std::to_string(classes) + "]> ctc_b32 = cast(dtype = string(\"fp32\"), x = ctc_b)[name = string(\"ctc_b32\")];\n";
    ops += "            tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(D) +
           "]> ctc_in = transpose(perm = tensor<int32, [3]>([0, 2, 1]), x = encoder)[name = string(\"ctc_in\")];\n";
    ops += "            tensor<fp32, [1, " + std::to_string(T) + ", " + std::to_string(classes) +
           "]> ctc_head_raw_output = linear(bias = ctc_b32, weight = ctc_w32, x = ctc_in)[name = string(\"ctc_head_raw_output\")];\n";
    text = text.substr(0, tailAt) + ops + "        } -> (ctc_head_raw_output);" + text.substr(tailAt + tail.size());
    text.replace(signatureAt, signature.size(),
                 "> melspectrogram_features, tensor<int32, [1]> mel_length, tensor<fp16, [1, 1, 1, 1]> input_1) {");
    text = std::regex_replace(text, std::regex("x = mel\\)"), "x = melspectrogram_features)");
    modelwriter::writeModelFolder(folder, text);
    return parameters;
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::FastConformerDimensions d;
    d.model = 512;
    d.heads = 8;
    d.ff = 2048;
    d.layers = 17;
    int termCount = 100, runs = 3;
    double audioSeconds = 60.0;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--terms" && k + 1 < argc) termCount = std::stoi(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--seconds" && k + 1 < argc) audioSeconds = std::stod(argv[++k]);
        else if (arg == "--keep") keep = true;
        else if (arg == "--help") {
            std::cout << "usage: ctc_spotting_bench [--layers N] [--terms N] [--runs N] [--seconds S] [--keep] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: ctc_spotting_bench [--layers N] [--terms N] [--runs N] [--seconds S] [--keep] [--help]\n";
            return 2;
        }
    }
    const fs::path folder = fs::temp_directory_path() / ("ctc-spotting-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        auto start = Clock::now();
        writeMelModel(folder / "MelSpectrogram.mlmodelc");
        const std::uint64_t parameters = writeEncoder(folder / "AudioEncoder.mlmodelc", d);
        nlohmann::json vocabulary = nlohmann::json::object();
        for (long k = 0; k < classes - 1; ++k) vocabulary[std::to_string(k)] = "\xE2\x96\x81t" + std::to_string(k);
        std::ofstream(folder / "vocab.json") << vocabulary.dump();
        std::printf("wrote the CTC model set to %s (encoder %.1f M parameters) in %.1f s\n", folder.c_str(), parameters / 1e6, seconds(start));
        std::fflush(stdout);

        start = Clock::now();
        const sonaric::CtcModels models = sonaric::CtcModels::loadDirect(folder, sonaric::CtcModelVariant::ctc110m);
        sonaric::CtcKeywordSpotter spotter(models, static_cast<int>(classes - 1));
        std::printf("load: %.2f s, %d threads\n", seconds(start), compute::hardwareThreads());

        std::mt19937 random(7);
        sonaric::CustomVocabularyContext terms;
        for (int t = 0; t < termCount; ++t) {
            std::vector<int> ids(3 + random() % 6);
            for (auto& id : ids) id = static_cast<int>(random() % (classes - 1));
            terms.terms.emplace_back("term" + std::to_string(t), std::nullopt, std::nullopt, std::nullopt, ids);
        }
        const auto audio = benchsupport::speechLikeAudio(audioSeconds);
        spotter.spotKeywords(benchsupport::speechLikeAudio(2.0), terms);  // first-call allocations

        double best = 1e9, bestCpu = 0, logProbSeconds = 0;
        std::size_t detections = 0;
        int frames = 0;
        for (int r = 0; r < runs; ++r) {
            const double cpu = cpuSeconds();
            start = Clock::now();
            const auto result = spotter.spotKeywords(audio, terms);
            const double s = seconds(start);
            if (s < best) {
                best = s;
                bestCpu = cpuSeconds() - cpu;
                detections = result.detections.size();
                frames = result.totalFrames;
            }
        }
        // The two parts: the model passes, and the search over their log-probabilities.
        sonaric::CtcLogProbResult logProbs;
        for (int r = 0; r < runs; ++r) {
            start = Clock::now();
            logProbs = sonaric::CtcKeywordSpotter::computeLogProbs(models, audio, static_cast<int>(classes - 1));
            const double s = seconds(start);
            logProbSeconds = r == 0 ? s : std::min(logProbSeconds, s);
        }
        sonaric::CtcKeywordSpotter search([&](const std::vector<float>&) { return logProbs; }, static_cast<int>(classes - 1));
        double searchSeconds = 1e9;
        for (int r = 0; r < runs; ++r) {
            start = Clock::now();
            search.spotKeywords(audio, terms);
            searchSeconds = std::min(searchSeconds, seconds(start));
        }
        std::printf("{\"audioSeconds\": %.0f, \"terms\": %d, \"frames\": %d, \"spotSeconds\": %.3f, \"spotCpuSeconds\": %.2f, "
                    "\"logProbSeconds\": %.3f, \"searchSeconds\": %.3f, \"detections\": %zu, \"peakMemoryGB\": %.2f, "
                    "\"threads\": %d, \"goalSeconds\": 1.0}\n",
                    audioSeconds, termCount, frames, best, bestCpu, logProbSeconds, searchSeconds, detections,
                    benchsupport::peakMemoryGB(), compute::hardwareThreads());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ctc_spotting_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) fs::remove_all(folder);
    return status;
}
