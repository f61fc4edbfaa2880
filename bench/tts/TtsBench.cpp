// tts_bench [TEXT_TOKENS] [--next-start]   (run under `taskset -c 0,1` to measure on two cores)
//
// Speech synthesis prefills a key-value cache with the conditioning step (one evaluation per voice
// prompt frame and per text token), then per frame runs one flow language-model step (6 layers of
// width 1024, 16 heads, MLP 4096, a 512-position cache per layer), eight flow-decoder evaluations
// (MLP of width 512 with 6 residual blocks) and one step of the streaming Mimi decoder (1920
// samples). This writes all four at full size with random weights into the build folder, prefills
// a 125-frame voice once (kept per voice), then an utterance of TEXT_TOKENS tokens (default 50)
// from it, generates 40 frames, and prints the time to the first audio frame, the time per frame
// and its split (the Mimi decoder runs one frame behind on its own thread: its own time per frame
// and the time the loop waits for it), the real-time factor (a frame is 80 ms of audio), the peak
// memory and the load. The models are warmed up after loading as the model store does it (one
// throwaway pass through every step), so the first frame carries no first-prediction costs.
// --next-start times what every start after the first does: the models loaded again, their
// prepared weights read from the files the first load kept.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Platform/Compute/OnCallingThread.hpp"
#include "Sonaric/TTS/PocketTtsFrameDecoder.hpp"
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
const char* const kCondPositions[] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};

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

// The conditioning step and the flow language-model step share the transformer and its caches;
// the first takes a 1024-value conditioning row, the second a latent frame (NaN for the first
// frame of a chunk: the start-of-sequence embedding) and also gives the end-of-speech logit.
void writeTransformer(const fs::path& folder, bool conditioning) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    const auto one = p.values("one", {1}, {1.0f});
    const auto slots = [&] {
        std::vector<float> v(CTX);
        for (long i = 0; i < CTX; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
        return p.values("slots", {CTX}, v);
    }();
    std::string x;
    std::string outputs;
    if (conditioning) {
        x = p.op({1, D}, "reshape", "x = conditioning, shape = " + MilProgram::ints({1, D}));
    } else {
        x = p.op({1, LATENT}, "reshape", "x = sequence, shape = " + MilProgram::ints({1, LATENT}));
        const auto bos = p.op({1, LATENT}, "reshape", "x = bos_emb, shape = " + MilProgram::ints({1, LATENT}));
        const auto nan = p.op({1, LATENT}, "not_equal", "x = " + x + ", y = " + x, "bool");
        x = p.op({1, LATENT}, "select", "cond = " + nan + ", a = " + bos + ", b = " + x);
        x = p.op({1, D}, "linear", "x = " + x + ", weight = " + p.weight("w_in", {D, LATENT}, 0.1f));
        outputs = "input, var_2582, ";
    }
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
        const char* positionOutput = conditioning ? kCondPositions[l] : kPositions[l];
        p.named(positionOutput, {1}, "add", "x = " + position + ", y = " + one);
        outputs += std::string(l ? ", " : "") + kCacheOutputs[l] + ", " + positionOutput;
    }
    std::string params = conditioning ? "tensor<fp16, [1, 1, 1024]> conditioning" : "tensor<fp16, [1, 1, 32]> sequence, tensor<fp16, [32]> bos_emb";
    if (!conditioning) {
        x = p.op({1, D}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
        p.named("input", {1, 1, D}, "reshape", "x = " + x + ", shape = " + MilProgram::ints({1, 1, D}));
        p.named("var_2582", {1, 1}, "linear", "x = " + x + ", weight = " + p.weight("w_eos", {1, D}, 0.03f));
    }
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

// The streaming Mimi decoder at full size: the latent goes up to 512 channels and twice the frame
// rate (a depthwise transposed convolution), through a 2-layer transformer of width 512 (8 heads,
// MLP 2048) with a 250-slot ring cache per layer, then the SEANet stack: a kernel-7 convolution
// and three upsampling stages (x8, x6, x20: 2 -> 1920 samples) of ELU, transposed convolution
// (kernel 2r) and a residual block (kernel 3 to half the channels, kernel 1 back), and a kernel-3
// convolution to one channel. Every convolution carries its left context and every transposed
// convolution its overlap as the 26 states of the real decoder, under their names.
constexpr long MC = 512, MHEADS = 8, RING = 250, MMLP = 2048, MT = 2;
struct Stage {
    long in, out, ratio;
};
constexpr Stage kStages[] = {{512, 256, 8}, {256, 128, 6}, {128, 64, 20}};
const char* const kStageOutputs[3][2] = {{"var_634", "var_660"}, {"var_700", "var_726"}, {"var_766", "var_792"}};

struct MimiStateShape {
    std::string name, output;
    std::vector<long> shape;
};

std::vector<MimiStateShape> mimiStates() {
    std::vector<MimiStateShape> states = {{"upsample_partial", "var_82", {1, MC, 2}},
                                          {"attn0_cache", "var_262", {2, 1, RING, MC}},
                                          {"attn0_offset", "var_840", {1}},
                                          {"attn0_end_offset", "new_end_offset_1", {1}},
                                          {"attn1_cache", "var_479", {2, 1, RING, MC}},
                                          {"attn1_offset", "var_843", {1}},
                                          {"attn1_end_offset", "new_end_offset", {1}},
                                          {"conv0_prev", "var_607", {1, MC, 6}},
                                          {"conv0_first", "conv0_first", {1}}};
    for (int s = 0; s < 3; ++s) {
        const std::string n = std::to_string(s);
        const Stage st = kStages[s];
        states.push_back({"convtr" + n + "_partial", kStageOutputs[s][0], {1, st.out, st.ratio}});
        states.push_back({"res" + n + "_conv0_prev", kStageOutputs[s][1], {1, st.out, 2}});
        states.push_back({"res" + n + "_conv0_first", "res" + n + "_conv0_first", {1}});
        states.push_back({"res" + n + "_conv1_prev", "res" + n + "_conv1_prev", {1, st.out / 2, 1}});
        states.push_back({"res" + n + "_conv1_first", "res" + n + "_conv1_first", {1}});
    }
    states.push_back({"conv_final_prev", "var_824", {1, 64, 2}});
    states.push_back({"conv_final_first", "conv_final_first", {1}});
    return states;
}

std::string sliceLast(MilProgram& p, const std::string& x, long channels, long from, long to, const std::string& name = "") {
    const std::vector<long> shape{1, channels, to - from};
    const std::string args = "x = " + x + ", begin = " + MilProgram::ints({0, 0, from}) + ", end = " + MilProgram::ints({1, channels, to});
    return name.empty() ? p.op(shape, "slice_by_index", args) : p.named(name, shape, "slice_by_index", args);
}

std::string concatLast(MilProgram& p, const std::vector<long>& shape, const std::string& a, const std::string& b) {
    return p.op(shape, "concat", "values = (" + a + ", " + b + "), axis = int32(2), interleave = bool(false)");
}

std::string conv1d(MilProgram& p, const std::string& name, const std::string& x, long cin, long cout, long length, long kernel) {
    return p.op({1, cout, length}, "conv", "x = " + x + ", weight = " + p.weight(name, {cout, cin, kernel}, 1.0f / std::sqrt(float(cin * kernel))) +
                                              ", strides = " + MilProgram::ints({1}) + ", pad_type = string(\"valid\"), dilations = " +
                                              MilProgram::ints({1}) + ", groups = int32(1)");
}

// A causal convolution that carries its last kernel - 1 inputs in `state`, whose update is `output`.
std::string streamingConv(MilProgram& p, const std::string& name, const std::string& x, const std::string& state, const std::string& output,
                          long cin, long cout, long length, long kernel) {
    const auto full = concatLast(p, {1, cin, length + kernel - 1}, state, x);
    sliceLast(p, full, cin, length, length + kernel - 1, output);
    return conv1d(p, name, full, cin, cout, length, kernel);
}

std::string elu(MilProgram& p, const std::vector<long>& shape, const std::string& x) { return p.op(shape, "elu", "x = " + x + ", alpha = " + f32(1.0f)); }

std::string mimiAttention(MilProgram& p, int a, const std::string& x, const std::string& slots) {
    const std::string n = "m" + std::to_string(a) + "_", cache = "attn" + std::to_string(a) + "_cache";
    const std::string offset = "attn" + std::to_string(a) + "_offset", end = "attn" + std::to_string(a) + "_end_offset";
    const char* newCache = a == 0 ? "var_262" : "var_479";
    const char* newOffset = a == 0 ? "var_840" : "var_843";
    const char* newEnd = a == 0 ? "new_end_offset_1" : "new_end_offset";
    auto h = p.op({MT, MC}, "layer_norm", "x = " + x + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
    const float scale = 1.0f / std::sqrt(float(MC));
    const auto q = p.op({MT, MC}, "linear", "x = " + h + ", weight = " + p.weight(n + "q", {MC, MC}, scale));
    const auto k = p.op({MT, MC}, "linear", "x = " + h + ", weight = " + p.weight(n + "k", {MC, MC}, scale));
    const auto v = p.op({MT, MC}, "linear", "x = " + h + ", weight = " + p.weight(n + "v", {MC, MC}, scale));
    const auto kv = p.op({2 * MT, MC}, "concat", "values = (" + k + ", " + v + "), axis = int32(0), interleave = bool(false)");
    const auto kv4 = p.op({2, 1, MT, MC}, "reshape", "x = " + kv + ", shape = " + MilProgram::ints({2, 1, MT, MC}));
    const auto off = p.op({1}, "cast", "x = " + offset + ", dtype = string(\"int32\")", "int32");
    const auto slot = p.op({1}, "mod", "x = " + off + ", y = int32(" + std::to_string(RING) + ")", "int32");
    const auto begin = p.op({4}, "concat", "values = (" + MilProgram::ints({0, 0}) + ", " + slot + ", " + MilProgram::ints({0}) +
                                               "), axis = int32(0), interleave = bool(false)", "int32");
    const auto stop = p.op({4}, "add", "x = " + begin + ", y = " + MilProgram::ints({2, 1, MT, MC}), "int32");
    p.named(newCache, {2, 1, RING, MC}, "slice_update", "x = " + cache + ", update = " + kv4 + ", begin = " + begin + ", end = " + stop);
    std::string parts[2];
    for (int part = 0; part < 2; ++part) {
        auto s = p.op({1, 1, RING, MC}, "slice_by_index", std::string("x = ") + newCache + ", begin = " + MilProgram::ints({part, 0, 0, 0}) +
                                                             ", end = " + MilProgram::ints({part + 1, 1, RING, MC}));
        s = p.op({RING, MHEADS, 64}, "reshape", "x = " + s + ", shape = " + MilProgram::ints({RING, MHEADS, 64}));
        parts[part] = p.op({MHEADS, RING, 64}, "transpose", "x = " + s + ", perm = " + MilProgram::ints({1, 0, 2}));
    }
    auto q3 = p.op({MT, MHEADS, 64}, "reshape", "x = " + q + ", shape = " + MilProgram::ints({MT, MHEADS, 64}));
    q3 = p.op({MHEADS, MT, 64}, "transpose", "x = " + q3 + ", perm = " + MilProgram::ints({1, 0, 2}));
    auto scores = p.op({MHEADS, MT, RING}, "matmul", "x = " + q3 + ", y = " + parts[0] + ", transpose_x = bool(false), transpose_y = bool(true)");
    scores = p.op({MHEADS, MT, RING}, "mul", "x = " + scores + ", y = " + f32(0.125f));
    const auto filled = p.op({1}, "add", "x = " + end + ", y = " + f32(float(MT)));
    p.named(newEnd, {1}, "minimum", "x = " + filled + ", y = " + f32(float(RING)));
    const auto mask = p.op({RING}, "less", "x = " + slots + ", y = " + std::string(newEnd), "bool");
    scores = p.op({MHEADS, MT, RING}, "select", "cond = " + mask + ", a = " + scores + ", b = " + f32(-60000.0f));
    const auto attn = p.op({MHEADS, MT, RING}, "softmax", "x = " + scores + ", axis = int32(-1)");
    auto o = p.op({MHEADS, MT, 64}, "matmul", "x = " + attn + ", y = " + parts[1] + ", transpose_x = bool(false), transpose_y = bool(false)");
    o = p.op({MT, MHEADS, 64}, "transpose", "x = " + o + ", perm = " + MilProgram::ints({1, 0, 2}));
    o = p.op({MT, MC}, "reshape", "x = " + o + ", shape = " + MilProgram::ints({MT, MC}));
    o = p.op({MT, MC}, "linear", "x = " + o + ", weight = " + p.weight(n + "o", {MC, MC}, scale));
    auto y = p.op({MT, MC}, "add", "x = " + x + ", y = " + o);
    p.named(newOffset, {1}, "add", "x = " + offset + ", y = " + f32(float(MT)));
    h = p.op({MT, MC}, "layer_norm", "x = " + y + ", axes = " + MilProgram::ints({-1}) + ", epsilon = " + f32(1e-5f));
    h = p.op({MT, MMLP}, "linear", "x = " + h + ", weight = " + p.weight(n + "m1", {MMLP, MC}, scale));
    h = p.op({MT, MMLP}, "gelu", "x = " + h + ", mode = string(\"EXACT\")");
    h = p.op({MT, MC}, "linear", "x = " + h + ", weight = " + p.weight(n + "m2", {MC, MMLP}, 1.0f / std::sqrt(float(MMLP))));
    return p.op({MT, MC}, "add", "x = " + y + ", y = " + h);
}

void writeMimiDecoder(const fs::path& folder) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights((folder / "weights" / "weight.bin").string());
    MilProgram p(weights);
    const auto slots = [&] {
        std::vector<float> v(RING);
        for (long i = 0; i < RING; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(i);
        return p.values("ring_slots", {RING}, v);
    }();
    auto z = p.op({1, MC}, "linear", "x = latent, weight = " + p.weight("m_in", {MC, LATENT}, 0.2f));
    z = p.op({1, MC, 1}, "reshape", "x = " + z + ", shape = " + MilProgram::ints({1, MC, 1}));
    const auto up = p.op({1, MC, 4}, "conv_transpose", "x = " + z + ", weight = " + p.weight("m_up", {MC, 1, 4}, 0.5f) + ", strides = " +
                                                          MilProgram::ints({2}) + ", pad_type = string(\"valid\"), dilations = " +
                                                          MilProgram::ints({1}) + ", groups = int32(" + std::to_string(MC) + ")");
    sliceLast(p, up, MC, 2, 4, "var_82");
    auto x = p.op({1, MC, 2}, "add", "x = " + sliceLast(p, up, MC, 0, 2) + ", y = upsample_partial");
    x = p.op({1, MT, MC}, "transpose", "x = " + x + ", perm = " + MilProgram::ints({0, 2, 1}));
    x = p.op({MT, MC}, "reshape", "x = " + x + ", shape = " + MilProgram::ints({MT, MC}));
    x = mimiAttention(p, 0, x, slots);
    x = mimiAttention(p, 1, x, slots);
    x = p.op({1, MT, MC}, "reshape", "x = " + x + ", shape = " + MilProgram::ints({1, MT, MC}));
    x = p.op({1, MC, MT}, "transpose", "x = " + x + ", perm = " + MilProgram::ints({0, 2, 1}));
    x = streamingConv(p, "m_conv0", x, "conv0_prev", "var_607", MC, MC, MT, 7);
    long length = MT;
    for (int s = 0; s < 3; ++s) {
        const Stage st = kStages[s];
        const std::string n = std::to_string(s);
        const long out = length * st.ratio;
        x = elu(p, {1, st.in, length}, x);
        const auto t = p.op({1, st.out, out + st.ratio}, "conv_transpose",
                            "x = " + x + ", weight = " + p.weight("m_tr" + n, {st.in, st.out, 2 * st.ratio}, 1.0f / std::sqrt(float(st.in * 2))) +
                                ", strides = " + MilProgram::ints({st.ratio}) + ", pad_type = string(\"valid\"), dilations = " +
                                MilProgram::ints({1}) + ", groups = int32(1)");
        sliceLast(p, t, st.out, out, out + st.ratio, kStageOutputs[s][0]);
        const auto head = p.op({1, st.out, st.ratio}, "add", "x = " + sliceLast(p, t, st.out, 0, st.ratio) + ", y = convtr" + n + "_partial");
        const auto y = concatLast(p, {1, st.out, out}, head, sliceLast(p, t, st.out, st.ratio, out));
        auto r = elu(p, {1, st.out, out}, y);
        r = streamingConv(p, "m_res" + n + "a", r, "res" + n + "_conv0_prev", kStageOutputs[s][1], st.out, st.out / 2, out, 3);
        r = elu(p, {1, st.out / 2, out}, r);
        r = conv1d(p, "m_res" + n + "b", r, st.out / 2, st.out, out, 1);
        x = p.op({1, st.out, out}, "add", "x = " + y + ", y = " + r);
        length = out;
    }
    x = elu(p, {1, 64, length}, x);
    x = streamingConv(p, "m_final", x, "conv_final_prev", "var_824", 64, 1, length, 3);
    p.named("var_821", {1, 1, length}, "tanh", "x = " + x);
    std::string params = "tensor<fp16, [1, 32]> latent", outputs = "var_821";
    for (const auto& state : mimiStates()) {
        params += ", " + MilProgram::type(state.shape) + " " + state.name;
        outputs += ", " + state.output;
    }
    weights.close();
    writeModel(folder, params, p.text(), outputs);
}

}  // namespace

int main(int argc, char** argv) {
    int tokens = 50;
    bool nextStart = false;
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--next-start") {
            nextStart = true;
        } else {
            tokens = std::atoi(argv[k]);
        }
    }
    cpu_set_t cpus;
    const int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
    const fs::path root = fs::current_path() / "tts_bench_models";
    fs::remove_all(root);
    writeTransformer(root / "cond_step.mlmodelc", true);
    writeTransformer(root / "flowlm_step.mlmodelc", false);
    writeFlowDecoder(root / "flow_decoder.mlmodelc");
    writeMimiDecoder(root / "mimi_decoder_v2.mlmodelc");
    auto loadStart = benchsupport::Clock::now();
    auto condStep = coreml::MLModel::load(root / "cond_step.mlmodelc");
    auto flowlm = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
    auto flow = coreml::MLModel::load(root / "flow_decoder.mlmodelc");
    auto mimi = coreml::MLModel::load(root / "mimi_decoder_v2.mlmodelc");
    double loadSeconds = benchsupport::seconds(loadStart);
    compute::PreparedWeightsCache::waitForWrites();  // the first load's files of prepared weights, before any timing
    if (nextStart) {
        // As at every start after the first: the models loaded again, their weights read from
        // the files the first load kept.
        condStep.reset();
        flowlm.reset();
        flow.reset();
        mimi.reset();
        loadStart = benchsupport::Clock::now();
        condStep = coreml::MLModel::load(root / "cond_step.mlmodelc");
        flowlm = coreml::MLModel::load(root / "flowlm_step.mlmodelc");
        flow = coreml::MLModel::load(root / "flow_decoder.mlmodelc");
        mimi = coreml::MLModel::load(root / "mimi_decoder_v2.mlmodelc");
        loadSeconds = benchsupport::seconds(loadStart);
    }

    using S = sonaric::PocketTtsSynthesizer;
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    sonaric::PocketTtsVoiceData voice{std::vector<float>(125 * D), 125};
    for (float& value : voice.audioPrompt) value = uniform(random);
    std::vector<float> table(static_cast<std::size_t>(tokens) * D);
    for (float& value : table) value = uniform(random);
    std::vector<const float*> rows;
    for (int t = 0; t < tokens; ++t) rows.push_back(table.data() + static_cast<std::size_t>(t) * D);
    std::vector<float> bosValues(LATENT, 0.1f), nans(LATENT, std::numeric_limits<float>::quiet_NaN());
    const auto bos = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{LATENT}, coreml::MLMultiArrayDataType::float32);
    bos->copyFrom(bosValues.data());
    S::MimiState mimiState;
    for (const auto& state : mimiStates()) {
        auto array = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>(state.shape.begin(), state.shape.end()),
                                                            coreml::MLMultiArrayDataType::float32);
        array->fill(0);
        mimiState[state.name] = std::move(array);
    }

    // As the model store does once the models are loaded, before any text is known.
    const auto warmStart = benchsupport::Clock::now();
    S::warmUp(*condStep, *flowlm, *flow, *mimi, mimiState);
    const double warmUpSeconds = benchsupport::seconds(warmStart);

    // Once per voice: the prompt's part of the cache, which every utterance in that voice reuses.
    const auto voiceStart = benchsupport::Clock::now();
    const auto voicePrefix = S::prefillVoice(voice, *condStep);
    const double voicePrefill = benchsupport::seconds(voiceStart);

    // One utterance: its text from the kept voice prefix, then frames until the first audio.
    const auto start = benchsupport::Clock::now();
    auto state = S::prefillKVCache(voicePrefix, rows, *condStep);
    const double textPrefill = benchsupport::seconds(start);
    S::SeededGenerator generator(1);
    auto sequence = S::conditioningArray(nans.data(), LATENT);
    double firstFrame = 0, lmSeconds = 0, flowSeconds = 0, waitSeconds = 0;
    const int frames = 40;
    const double cpuStart = benchsupport::cpuSeconds();
    auto loopStart = benchsupport::Clock::now();
    {
        // Audio is decoded one frame behind, on its own thread, as the synthesizer does it.
        sonaric::PocketTtsFrameDecoder audio(*mimi, mimiState);
        for (int f = 0; f < frames; ++f) {
            auto t0 = benchsupport::Clock::now();
            const auto [out, logit] = S::runFlowLMStep(sequence, bos, state, *flowlm);
            (void)logit;
            const double lm = benchsupport::seconds(t0);
            t0 = benchsupport::Clock::now();
            const auto latent = S::sampleLatent(*out, 0.7f, 8, *flow, generator);
            const double decoder = benchsupport::seconds(t0);
            sequence = S::conditioningArray(latent.data(), LATENT);
            t0 = benchsupport::Clock::now();
            audio.push(latent);
            if (f == 0) {
                audio.finish();  // the first frame's audio, as a player would wait for it
                firstFrame = benchsupport::seconds(start);
                loopStart = benchsupport::Clock::now();  // the first frame's one-off costs stay out of the rate
            } else {
                lmSeconds += lm;
                flowSeconds += decoder;
                waitSeconds += benchsupport::seconds(t0);
            }
        }
        audio.finish();
    }
    const int timed = frames - 1;
    const double perFrame = benchsupport::seconds(loopStart) / timed;
    const double cpuPerFrame = (benchsupport::cpuSeconds() - cpuStart) / frames;
    // The Mimi decoder's own time per frame, alone and inline as its thread runs it.
    double mimiSeconds = 0;
    compute::onCallingThread([&] {
        std::vector<float> latent(LATENT, 0.1f);
        for (int f = 0; f < 10; ++f) {
            const auto t0 = benchsupport::Clock::now();
            S::runMimiDecoder(latent, mimiState, *mimi);
            mimiSeconds += benchsupport::seconds(t0) / 10;
        }
    });
    // One flow-decoder evaluation alone, on the calling thread as the Euler loop makes it (TTS_BENCH_FLOW_CALLS of them, default 100).
    const char* flowCallsText = std::getenv("TTS_BENCH_FLOW_CALLS");
    const int flowCalls = flowCallsText ? std::max(1, std::atoi(flowCallsText)) : 100;
    double flowCallSeconds = 0;
    {
        const auto [out, logit] = S::runFlowLMStep(sequence, bos, state, *flowlm);
        (void)logit;
        const auto conditioning = S::flowConditioningArray(*out, D);
        std::vector<float> latent(LATENT, 0.1f);
        const auto t0 = benchsupport::Clock::now();
        compute::onCallingThread([&] {
            for (int k = 0; k < flowCalls; ++k) latent = S::runFlowDecoder(conditioning, latent, 0.0f, 0.125f, *flow);
        });
        flowCallSeconds = benchsupport::seconds(t0) / flowCalls;
    }
    std::printf("{\"threads\": %d, \"textTokens\": %d, \"loadSeconds\": %.2f, \"warmUpSeconds\": %.3f, \"voicePrefillSeconds\": %.3f, \"textPrefillSeconds\": %.3f, "
                "\"firstFrameSeconds\": %.3f, \"firstFrameWithVoicePrefillSeconds\": %.3f, \"secondsPerFrame\": %.4f, "
                "\"flowlmStepMs\": %.2f, \"flowDecoderMs\": %.2f, \"mimiDecoderMs\": %.2f, \"mimiWaitMs\": %.2f, \"flowDecoderCallMs\": %.3f, \"cpuSecondsPerFrame\": %.4f, "
                "\"realTimeFactor\": %.3f, \"peakMemoryGB\": %.3f, \"loadAverage\": \"%s\"}\n",
                threads, tokens, loadSeconds, warmUpSeconds, voicePrefill, textPrefill, firstFrame, firstFrame + voicePrefill, perFrame,
                1e3 * lmSeconds / timed, 1e3 * flowSeconds / timed, 1e3 * mimiSeconds, 1e3 * waitSeconds / timed, 1e3 * flowCallSeconds, cpuPerFrame, perFrame / 0.08,
                benchsupport::peakMemoryGB(), benchsupport::loadAverage().c_str());
    fs::remove_all(root);
    return 0;
}
