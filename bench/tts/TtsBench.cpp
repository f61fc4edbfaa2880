// tts_bench   (run under `taskset -c 0,1` to measure on two cores)
//
// Speech synthesis per frame runs one flow language-model step (6 layers of width 1024, 16 heads,
// MLP 4096, a 512-position key-value cache per layer) and eight flow-decoder evaluations (MLP of
// width 512 with 6 residual blocks). This writes both at full size with random weights into the
// build folder, runs a 125-frame voice prompt and 50 text tokens through the step model (the
// prefill), then 40 frames, and prints the time per frame, the real-time factor of these two
// models (a frame is 80 ms of audio), the time to the first frame, the peak memory and the load.
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/TTS/PocketTtsSynthesizer.hpp"
#include "bench/support/BenchClock.hpp"
#include "tools/model-writer/MilProgram.hpp"

namespace {

using modelwriter::MilProgram;
using modelwriter::WeightFileWriter;
namespace fs = std::filesystem;

constexpr long D = 1024, HEADS = 16, HD = 64, CTX = 512, MLP = 4096, LAYERS = 6, LATENT = 32, W = 512;
const char* const kCacheOutputs[] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                     "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                     "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
const char* const kPositions[] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};

std::string f32(float v) {
    char text[64];
    std::snprintf(text, sizeof text, "fp16(%a)", v);
    return text;
}

void writeModel(const fs::path& folder, const std::string& params, const std::string& body, const std::string& outputs) {
    std::ofstream mil(folder / "model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"coremltools-version\", \"8.1\"}})]\n{\n    func main<ios17>(" << params
        << ") {\n"
        << body << "        } -> (" << outputs << ");\n}\n";
    std::ofstream(folder / "coremldata.bin").close();
}

void writeFlowlm(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    const auto one = p.values("one", {1}, {1.0f});
    const auto slots = [&] {
        std::vector<float> v(CTX);
        for (long i = 0; i < CTX; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
        return p.values("slots", {CTX}, v);
    }();
    auto x = p.op({1, LATENT}, "reshape", "x = sequence, shape = " + MilProgram::ints({1, LATENT}));
    const auto bos = p.op({1, LATENT}, "reshape", "x = bos_emb, shape = " + MilProgram::ints({1, LATENT}));
    const auto nan = p.op({1, LATENT}, "not_equal", "x = " + x + ", y = " + x, "bool");
    x = p.op({1, LATENT}, "select", "cond = " + nan + ", a = " + bos + ", b = " + x);
    x = p.op({1, D}, "linear", "x = " + x + ", weight = " + p.weight("w_in", {D, LATENT}, 0.1f));
    std::string outputs = "input, var_2582";
    for (long l = 0; l < LAYERS; ++l) {
        const std::string n = "l" + std::to_string(l) + "_";
        const std::string cache = "cache" + std::to_string(l), position = "position" + std::to_string(l);
        auto h = p.op({1, D}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
        const auto q = p.op({1, D}, "linear", "x = " + h + ", weight = " + p.weight(n + "q", {D, D}, 0.03f));
        const auto k = p.op({1, D}, "linear", "x = " + h + ", weight = " + p.weight(n + "k", {D, D}, 0.03f));
        const auto v = p.op({1, D}, "linear", "x = " + h + ", weight = " + p.weight(n + "v", {D, D}, 0.03f));
        const auto kv = p.op({2, D}, "concat", "values = (" + k + ", " + v + "), axis = int32(0), interleave = bool(false)");
        const auto kv5 = p.op({2, 1, 1, HEADS, HD}, "reshape", "x = " + kv + ", shape = " + MilProgram::ints({2, 1, 1, HEADS, HD}));
        const auto pos = p.op({1}, "cast", "x = " + position + ", dtype = string(\"int32\")", "int32");
        const auto begin = p.op({5}, "concat", "values = (" + MilProgram::ints({0, 0}) + ", " + pos + ", " + MilProgram::ints({0, 0}) +
                                                   "), axis = int32(0), interleave = bool(false)", "int32");
        const auto end = p.op({5}, "add", "x = " + begin + ", y = " + MilProgram::ints({2, 1, 1, HEADS, HD}), "int32");
        p.named(kCacheOutputs[l], {2, 1, CTX, HEADS, HD}, "slice_update",
                "x = " + cache + ", update = " + kv5 + ", begin = " + begin + ", end = " + end);
        std::string parts[2];
        for (int part = 0; part < 2; ++part) {
            auto s = p.op({1, 1, CTX, HEADS, HD}, "slice_by_index", std::string("x = ") + kCacheOutputs[l] + ", begin = " +
                                                                         MilProgram::ints({part, 0, 0, 0, 0}) + ", end = " +
                                                                         MilProgram::ints({part + 1, 1, CTX, HEADS, HD}));
            s = p.op({CTX, HEADS, HD}, "reshape", "x = " + s + ", shape = " + MilProgram::ints({CTX, HEADS, HD}));
            parts[part] = p.op({HEADS, CTX, HD}, "transpose", "x = " + s + ", perm = " + MilProgram::ints({1, 0, 2}));
        }
        const auto q3 = p.op({HEADS, 1, HD}, "reshape", "x = " + q + ", shape = " + MilProgram::ints({HEADS, 1, HD}));
        auto scores = p.op({HEADS, 1, CTX}, "matmul", "x = " + q3 + ", y = " + parts[0] + ", transpose_x = bool(false), transpose_y = bool(true)");
        scores = p.op({HEADS, 1, CTX}, "mul", "x = " + scores + ", y = " + f32(0.125f));
        const auto pos16 = p.op({1}, "cast", "x = " + position + ", dtype = string(\"fp16\")");
        const auto mask = p.op({CTX}, "less_equal", "x = " + slots + ", y = " + pos16, "bool");
        scores = p.op({HEADS, 1, CTX}, "select", "cond = " + mask + ", a = " + scores + ", b = " + f32(-60000.0f));
        const auto attn = p.op({HEADS, 1, CTX}, "softmax", "x = " + scores + ", axis = int32(-1)");
        auto o = p.op({HEADS, 1, HD}, "matmul", "x = " + attn + ", y = " + parts[1] + ", transpose_x = bool(false), transpose_y = bool(false)");
        o = p.op({1, D}, "reshape", "x = " + o + ", shape = " + MilProgram::ints({1, D}));
        o = p.op({1, D}, "linear", "x = " + o + ", weight = " + p.weight(n + "o", {D, D}, 0.03f));
        x = p.op({1, D}, "add", "x = " + x + ", y = " + o);
        h = p.op({1, D}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
        h = p.op({1, MLP}, "linear", "x = " + h + ", weight = " + p.weight(n + "m1", {MLP, D}, 0.03f));
        h = p.op({1, MLP}, "gelu", "x = " + h + ", mode = string(\"EXACT\")");
        h = p.op({1, D}, "linear", "x = " + h + ", weight = " + p.weight(n + "m2", {D, MLP}, 0.015f));
        x = p.op({1, D}, "add", "x = " + x + ", y = " + h);
        p.named(kPositions[l], {1}, "add", "x = " + position + ", y = " + one);
        outputs += std::string(", ") + kCacheOutputs[l] + ", " + kPositions[l];
    }
    x = p.op({1, D}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
    p.named("input", {1, 1, D}, "reshape", "x = " + x + ", shape = " + MilProgram::ints({1, 1, D}));
    p.named("var_2582", {1, 1}, "linear", "x = " + x + ", weight = " + p.weight("w_eos", {1, D}, 0.03f));
    std::string params = "tensor<fp16, [1, 1, 32]> sequence, tensor<fp16, [32]> bos_emb";
    for (long l = 0; l < LAYERS; ++l) params += ", tensor<fp16, [2, 1, 512, 16, 64]> cache" + std::to_string(l);
    for (long l = 0; l < LAYERS; ++l) params += ", tensor<fp16, [1]> position" + std::to_string(l);
    weights.close();
    writeModel(folder, params, p.text(), outputs);
}

void writeFlowDecoder(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    const auto c = p.op({1, W}, "linear", "x = transformer_out, weight = " + p.weight("c", {W, D}, 0.03f));
    auto x = p.op({1, W}, "linear", "x = latent, weight = " + p.weight("x", {W, LATENT}, 0.1f));
    const auto st = p.op({1, 2}, "concat", "values = (s, t), axis = int32(1), interleave = bool(false)");
    auto te = p.op({1, W}, "linear", "x = " + st + ", weight = " + p.weight("t1", {W, 2}, 0.5f));
    te = p.op({1, W}, "silu", "x = " + te);
    te = p.op({1, W}, "linear", "x = " + te + ", weight = " + p.weight("t2", {W, W}, 0.04f));
    const auto cond = p.op({1, W}, "silu", "x = " + p.op({1, W}, "add", "x = " + c + ", y = " + te));
    x = p.op({1, W}, "add", "x = " + x + ", y = " + cond);
    for (int b = 0; b < 6; ++b) {
        const std::string n = "b" + std::to_string(b) + "_";
        const auto mod = p.op({1, 3 * W}, "linear", "x = " + cond + ", weight = " + p.weight(n + "mod", {3 * W, W}, 0.04f));
        std::string parts[3];
        for (int k = 0; k < 3; ++k) {
            parts[k] = p.op({1, W}, "slice_by_index", "x = " + mod + ", begin = " + MilProgram::ints({0, k * W}) + ", end = " +
                                                          MilProgram::ints({1, (k + 1) * W}));
        }
        auto h = p.op({1, W}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-6f));
        h = p.op({1, W}, "add", "x = " + p.op({1, W}, "mul", "x = " + h + ", y = " + parts[1]) + ", y = " + parts[0]);
        h = p.op({1, W}, "silu", "x = " + p.op({1, W}, "linear", "x = " + h + ", weight = " + p.weight(n + "m1", {W, W}, 0.04f)));
        h = p.op({1, W}, "linear", "x = " + h + ", weight = " + p.weight(n + "m2", {W, W}, 0.04f));
        x = p.op({1, W}, "add", "x = " + x + ", y = " + p.op({1, W}, "mul", "x = " + h + ", y = " + parts[2]));
    }
    x = p.op({1, W}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-6f));
    p.named("velocity", {1, LATENT}, "linear", "x = " + x + ", weight = " + p.weight("out", {LATENT, W}, 0.04f));
    weights.close();
    writeModel(folder,
               "tensor<fp16, [1, 1024]> transformer_out, tensor<fp16, [1, 32]> latent, tensor<fp16, [1, 1]> s, tensor<fp16, [1, 1]> t",
               p.text(), "velocity");
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    cpu_set_t cpus;
    const int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    const fs::path root = fs::current_path() / "tts_bench_models";
    fs::remove_all(root);
    writeFlowlm(root / "flowlm_step.mlmodelc");
    writeFlowDecoder(root / "flow_decoder.mlmodelc");
    const auto flowlm = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    const auto flow = coreml::MLModel::load(root / "flow_decoder.mlmodelc");

    using S = sonaric::PocketTtsSynthesizer;
    auto state = S::emptyKVCache();
    std::vector<float> row(D, 0.01f), bosValues(LATENT, 0.1f);
    auto bos = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{LATENT}, coreml::MLMultiArrayDataType::float32);
    bos->copyFrom(bosValues.data());
    std::vector<float> nans(LATENT, std::numeric_limits<float>::quiet_NaN());
    // The prefill runs the step model once per prompt frame and token; the flowlm step stands in
    // for the conditioning step, which has the same transformer.
    const auto start = benchsupport::Clock::now();
    for (int i = 0; i < 125 + 50; ++i) S::runFlowLMStep(S::conditioningArray(row.data(), LATENT), bos, state, *flowlm);
    const double prefill = benchsupport::seconds(start);
    S::SeededGenerator generator(1);
    auto sequence = S::conditioningArray(nans.data(), LATENT);
    double firstFrame = 0;
    const int frames = 40;
    const auto loopStart = benchsupport::Clock::now();
    for (int f = 0; f < frames; ++f) {
        const auto [out, logit] = S::runFlowLMStep(sequence, bos, state, *flowlm);
        (void)logit;
        const auto latent = S::sampleLatent(*out, 0.7f, 8, *flow, generator);
        sequence = S::conditioningArray(latent.data(), LATENT);
        if (f == 0) firstFrame = benchsupport::seconds(start);
    }
    const double perFrame = benchsupport::seconds(loopStart) / frames;
    std::printf("{\"threads\": %d, \"prefillSeconds\": %.3f, \"secondsPerFrame\": %.4f, \"realTimeFactor\": %.3f, "
                "\"firstFrameSeconds\": %.3f, \"peakMemoryGB\": %.3f, \"loadAverage\": \"%s\", \"note\": \"flowlm step and 8 flow-decoder "
                "evaluations per frame; the Mimi decoder is not included\"}\n",
                threads, prefill, perFrame, perFrame / 0.08, firstFrame, benchsupport::peakMemoryGB(), benchsupport::loadAverage().c_str());
    fs::remove_all(root);
    return 0;
}
