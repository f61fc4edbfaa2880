// Benchmark of merged attention at the streaming diarizer's shapes: a chain of attention steps
// over 390 frames as its encoder writes them, one model per form, each written into a temporary
// folder and run repeatedly:
//
//   relative 8 x 64   FastConformer attention with learnt position biases and relative-position
//                     scores (the rel-shift by pad/reshape/slice), heads merged back
//   plain 8 x 24      Transformer attention (scaled scores, softmax, heads merged back)
//
// Prints the median and fastest time per attention step and the CPU time per step, with the load
// average. The product path follows MURMLY_COMPUTE_FP32, except that these attention chains,
// pieces of large models with few weights of their own, take BF16 products like the models they
// come from (MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1 unless it is set). --heads and --depth run one
// form of that size instead (relative, or plain with --plain), e.g. the recogniser's encoder:
// --rows 188 --heads 8 --depth 128.
//
//   coreml_attention_bench [--rows N] [--layers N] [--runs N] [--heads H --depth E [--plain]]

#include "Platform/CoreML/MLModel.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Clock;
using modelwriter::MilProgram;

namespace {

struct Form {
    const char* name;
    long heads, depth;
    bool relative;
};

/// `layers` attention steps chained through their merged output ([1, T, H * E]); input "x".
void writeModel(const fs::path& folder, const Form& form, long T, long layers) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights(folder / "weights" / "weight.bin");
    MilProgram p(weights);
    const long H = form.heads, E = form.depth, D = H * E, P = 2 * T - 1;
    const auto heads = [&](const std::string& in, long rows) {
        const std::string r = p.op({1, rows, H, E}, "reshape", "shape = " + MilProgram::ints({1, rows, H, E}) + ", x = " + in);
        return p.op({1, H, rows, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + r);
    };
    const std::string posEmb = form.relative ? p.values("pos_emb", {1, P, D}, benchsupport::relativePositionTable(T, D)) : "";
    std::string x = p.op({1, T, D}, "cast", "dtype = string(\"fp16\"), x = x");
    for (long layer = 0; layer < layers; ++layer) {
        const std::string L = "l" + std::to_string(layer);
        const std::string k = heads(x, T), v = heads(x, T);
        std::string scores;
        if (form.relative) {
            const std::string q = p.op({1, T, H, E}, "reshape", "shape = " + MilProgram::ints({1, T, H, E}) + ", x = " + x);
            const std::string pos = heads(p.op({1, P, D}, "linear", "weight = " + p.weight(L + "_pos_w", {D, D}, 1.0f / std::sqrt(float(D))) +
                                                                        ", x = " + posEmb),
                                          P);
            const auto biased = [&](const std::string& name) {
                return p.op({1, H, T, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " +
                                                           p.op({1, T, H, E}, "add", "x = " + q + ", y = " + p.weight(L + name, {H, E}, 0.05f)));
            };
            const std::string qu = biased("_u"), qv = biased("_v");
            scores = benchsupport::relativeAttentionScores(p, qu, qv, k, pos, H, T);
            scores = p.op({1, H, T, T}, "mul", "x = " + scores + ", y = fp16(0x1p-3)");
        } else {
            scores = p.op({1, H, T, T}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + heads(x, T) + ", y = " + k);
            scores = p.op({1, H, T, T}, "mul", "x = " + scores + ", y = fp16(0x1.a2p-3)");
        }
        scores = p.op({1, H, T, T}, "softmax", "axis = int32(-1), x = " + scores);
        std::string ctx = p.op({1, H, T, E}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = " + scores + ", y = " + v);
        ctx = p.op({1, T, H, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + ctx);
        x = p.op({1, T, D}, "reshape", "shape = " + MilProgram::ints({1, T, D}) + ", x = " + ctx);
    }
    p.named("y", {1, T, D}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    weights.close();
    modelwriter::writeModelFolder(folder, p.program("coreml_attention_bench", "tensor<fp32, [1, " + std::to_string(T) + ", " +
                                                                                  std::to_string(D) + "]> x",
                                                    "y"));
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything reads it: the precision rule would keep a model this small in fp32.
    ::setenv("MURMLY_COMPUTE_REDUCED_EVERY_MODEL", "1", /*overwrite=*/0);
    long T = 390, layers = 16, heads = 0, depth = 0;
    bool plain = false;
    int runs = 60;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--rows" && k + 1 < argc) T = std::stol(argv[++k]);
        else if (arg == "--layers" && k + 1 < argc) layers = std::stol(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--heads" && k + 1 < argc) heads = std::stol(argv[++k]);
        else if (arg == "--depth" && k + 1 < argc) depth = std::stol(argv[++k]);
        else if (arg == "--plain") plain = true;
        else if (arg == "--help") {
            std::cout << "usage: coreml_attention_bench [--rows N] [--layers N] [--runs N] [--heads H --depth E [--plain]] [--help]\n";
            return 0;
        } else {
            std::cerr << "usage: coreml_attention_bench [--rows N] [--layers N] [--runs N] [--heads H --depth E [--plain]] [--help]\n";
            return 2;
        }
    }
    const fs::path root = fs::temp_directory_path() / ("coreml-attention-bench-" + std::to_string(::getpid()));
    int status = 0;
    try {
        std::vector<Form> forms{Form{"relative 8 x 64", 8, 64, true}, Form{"plain 8 x 24", 8, 24, false}};
        const std::string named = (plain ? "plain " : "relative ") + std::to_string(heads) + " x " + std::to_string(depth);
        if (heads > 0 && depth > 0) forms = {Form{named.c_str(), heads, depth, !plain}};
        for (const Form& form : forms) {
            const fs::path folder = root / (std::string(form.relative ? "relative" : "plain") + ".mlmodelc");
            writeModel(folder, form, T, layers);
            coreml::MLModel model(folder.string());
            const long D = form.heads * form.depth;
            auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, T, D}, coreml::MLMultiArrayDataType::float32);
            std::mt19937 random(1);
            std::normal_distribution<float> normal;
            for (std::int64_t k = 0; k < x->count(); ++k) static_cast<float*>(x->dataPointer())[k] = normal(random);
            coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"x", x}});
            model.prediction(input);  // warm-up: constants converted, buffers in place
            std::vector<double> times;
            const double cpuStart = benchsupport::cpuSeconds();
            for (int r = 0; r < runs; ++r) {
                const auto start = Clock::now();
                model.prediction(input);
                times.push_back(benchsupport::seconds(start));
            }
            const double cpu = benchsupport::cpuSeconds() - cpuStart;
            std::sort(times.begin(), times.end());
            const double perStep = 1e3 / static_cast<double>(layers);
            std::printf("%-16s T %ld: median %.3f ms, fastest %.3f ms per step, CPU %.3f ms per step; load %s\n", form.name, T,
                        times[times.size() / 2] * perStep, times.front() * perStep, cpu / runs * perStep, benchsupport::loadAverage().c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coreml_attention_bench: %s\n", e.what());
        status = 1;
    }
    fs::remove_all(root);
    return status;
}
