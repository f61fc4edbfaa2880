#include "bench/support/FastConformerWriter.hpp"

#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

namespace benchsupport {

using modelwriter::MilProgram;
using modelwriter::WeightFileWriter;

namespace {

/// A random fp16 weight, counted.
std::string randomWeight(MilProgram& p, std::uint64_t& parameters, const std::string& name, const std::vector<long>& shape,
                         float scale) {
    std::uint64_t n = 1;
    for (long x : shape) n *= static_cast<std::uint64_t>(x);
    parameters += n;
    return p.weight(name, shape, scale);
}

long halved(long n) { return (n + 2 - 3) / 2 + 1; }

}  // namespace

long fastConformerFrames(long frames) { return halved(halved(halved(frames))); }

std::string fastConformerSubsampling(MilProgram& p, std::uint64_t& parameters, const std::string& input,
                                     const FastConformerDimensions& d) {
    auto w = [&](const std::string& name, const std::vector<long>& shape, float scale) {
        return randomWeight(p, parameters, name, shape, scale);
    };
    const long D = d.model;
    const long t1 = halved(d.frames), t2 = halved(t1), T = halved(t2);
    const long f1 = halved(d.mels), f2 = halved(f1), f3 = halved(f2);
    const long C = d.channels;
    std::string x = input;
    const std::string pad = "pad = " + MilProgram::ints({1, 1, 1, 1}) + ", pad_type = string(\"custom\"), strides = " + MilProgram::ints({2, 2});
    auto conv = [&](const std::string& in, const std::string& weight, const std::string& bias, long groups, const std::vector<long>& shape,
                    const std::string& geometry) {
        return p.op(shape, "conv", "bias = " + bias + ", dilations = " + MilProgram::ints({1, 1}) + ", groups = int32(" + std::to_string(groups) +
                                       "), " + geometry + ", weight = " + weight + ", x = " + in);
    };
    const std::string pointwise = "pad = " + MilProgram::ints({0, 0, 0, 0}) + ", pad_type = string(\"valid\"), strides = " + MilProgram::ints({1, 1});
    x = conv(x, w("sub_w0", {C, 1, 3, 3}, 0.3f), w("sub_b0", {C}, 0.1f), 1, {1, C, t1, f1}, pad);
    x = p.op({1, C, t1, f1}, "relu", "x = " + x);
    x = conv(x, w("sub_w1", {C, 1, 3, 3}, 0.3f), w("sub_b1", {C}, 0.1f), C, {1, C, t2, f2}, pad);
    x = conv(x, w("sub_w2", {C, C, 1, 1}, 0.06f), w("sub_b2", {C}, 0.1f), 1, {1, C, t2, f2}, pointwise);
    x = p.op({1, C, t2, f2}, "relu", "x = " + x);
    x = conv(x, w("sub_w3", {C, 1, 3, 3}, 0.3f), w("sub_b3", {C}, 0.1f), C, {1, C, T, f3}, pad);
    x = conv(x, w("sub_w4", {C, C, 1, 1}, 0.06f), w("sub_b4", {C}, 0.1f), 1, {1, C, T, f3}, pointwise);
    x = p.op({1, C, T, f3}, "relu", "x = " + x);
    x = p.op({1, T, C, f3}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + x);
    x = p.op({1, T, C * f3}, "reshape", "shape = " + MilProgram::ints({1, T, C * f3}) + ", x = " + x);
    x = p.op({1, T, D}, "linear", "bias = " + w("sub_out_b", {D}, 0.1f) + ", weight = " + w("sub_out_w", {D, C * f3}, 0.015f) + ", x = " + x);

    return x;
}

std::vector<float> relativePositionTable(long T, long model) {
    std::vector<float> table(static_cast<std::size_t>((2 * T - 1) * model));
    for (long i = 0; i < 2 * T - 1; ++i) {
        const double pos = static_cast<double>(T - 1 - i);
        for (long j = 0; j < model / 2; ++j) {
            const double angle = pos / std::pow(10000.0, 2.0 * j / model);
            table[static_cast<std::size_t>(i * model + 2 * j)] = static_cast<float>(std::sin(angle));
            table[static_cast<std::size_t>(i * model + 2 * j + 1)] = static_cast<float>(std::cos(angle));
        }
    }
    return table;
}

std::string relativeAttentionScores(MilProgram& p, const std::string& qu, const std::string& qv, const std::string& k,
                                    const std::string& pos, long H, long T) {
    const std::string ac = p.op({1, H, T, T}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + qu + ", y = " + k);
    std::string bd = p.op({1, H, T, 2 * T - 1}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + qv + ", y = " + pos);
    bd = p.op({1, H, T, 2 * T}, "pad", "constant_val = fp16(0x0p+0), mode = string(\"constant\"), pad = " + MilProgram::ints({0, 0, 0, 0, 0, 0, 1, 0}) + ", x = " + bd);
    bd = p.op({1, H, 2 * T, T}, "reshape", "shape = " + MilProgram::ints({1, H, 2 * T, T}) + ", x = " + bd);
    bd = p.op({1, H, 2 * T - 1, T}, "slice_by_index", "begin = " + MilProgram::ints({0, 0, 1, 0}) + ", end = " + MilProgram::ints({1, H, 2 * T, T}) + ", x = " + bd);
    bd = p.op({1, H, T, 2 * T - 1}, "reshape", "shape = " + MilProgram::ints({1, H, T, 2 * T - 1}) + ", x = " + bd);
    bd = p.op({1, H, T, T}, "slice_by_index", "begin = " + MilProgram::ints({0, 0, 0, 0}) + ", end = " + MilProgram::ints({1, H, T, T}) + ", x = " + bd);
    return p.op({1, H, T, T}, "add", "x = " + ac + ", y = " + bd);
}

std::string fastConformerBlocks(MilProgram& p, std::uint64_t& parameters, const std::string& input, long T,
                                const FastConformerDimensions& d) {
    auto w = [&](const std::string& name, const std::vector<long>& shape, float scale) {
        return randomWeight(p, parameters, name, shape, scale);
    };
    const long D = d.model, H = d.heads, E = D / H;
    std::string x = input;

    const std::string posEmb = p.values("pos_emb", {1, 2 * T - 1, D}, relativePositionTable(T, D));

    auto layerNorm = [&](const std::string& in, const std::string& prefix) {
        return p.op({1, T, D}, "layer_norm", "axes = " + MilProgram::ints({-1}) + ", beta = " + w(prefix + "_b", {D}, 0.05f) +
                                                 ", epsilon = fp16(0x1.5p-17), gamma = " + w(prefix + "_g", {D}, 1.0f) + ", x = " + in);
    };
    auto linear = [&](const std::string& in, const std::string& prefix, long outDim, long inDim, bool bias, long rows) {
        std::string args = "weight = " + w(prefix + "_w", {outDim, inDim}, 1.0f / std::sqrt(static_cast<float>(inDim))) + ", x = " + in;
        if (bias) args = "bias = " + w(prefix + "_b", {outDim}, 0.05f) + ", " + args;
        return p.op({1, rows, outDim}, "linear", args);
    };
    auto feedForward = [&](const std::string& in, const std::string& prefix) {
        std::string h = layerNorm(in, prefix + "_ln");
        h = linear(h, prefix + "_1", d.ff, D, true, T);
        h = p.op({1, T, d.ff}, "silu", "x = " + h);
        h = linear(h, prefix + "_2", D, d.ff, true, T);
        h = p.op({1, T, D}, "mul", "x = " + h + ", y = fp16(0x1p-1)");
        return p.op({1, T, D}, "add", "x = " + in + ", y = " + h);
    };
    for (long layer = 0; layer < d.layers; ++layer) {
        const std::string L = "l" + std::to_string(layer);
        x = feedForward(x, L + "_ff1");

        // Multi-head self-attention with relative positions (rel-shift by pad/reshape/slice).
        std::string h = layerNorm(x, L + "_att_ln");
        auto heads = [&](const std::string& in, long rows) {
            std::string r = p.op({1, rows, H, E}, "reshape", "shape = " + MilProgram::ints({1, rows, H, E}) + ", x = " + in);
            return p.op({1, H, rows, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + r);
        };
        const std::string q = p.op({1, T, H, E}, "reshape", "shape = " + MilProgram::ints({1, T, H, E}) + ", x = " + linear(h, L + "_q", D, D, true, T));
        const std::string k = heads(linear(h, L + "_k", D, D, true, T), T);
        const std::string v = heads(linear(h, L + "_v", D, D, true, T), T);
        const std::string pos = heads(linear(posEmb, L + "_pos", D, D, false, 2 * T - 1), 2 * T - 1);
        const std::string qu = p.op({1, H, T, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " +
                                                            p.op({1, T, H, E}, "add", "x = " + q + ", y = " + w(L + "_pos_u", {H, E}, 0.05f)));
        const std::string qv = p.op({1, H, T, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " +
                                                            p.op({1, T, H, E}, "add", "x = " + q + ", y = " + w(L + "_pos_v", {H, E}, 0.05f)));
        std::string scores = relativeAttentionScores(p, qu, qv, k, pos, H, T);
        scores = p.op({1, H, T, T}, "mul", "x = " + scores + ", y = fp16(" + std::string("0x1.6a09e6p-4") + ")");
        scores = p.op({1, H, T, T}, "softmax", "axis = int32(-1), x = " + scores);
        std::string ctx = p.op({1, H, T, E}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = " + scores + ", y = " + v);
        ctx = p.op({1, T, H, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + ctx);
        ctx = p.op({1, T, D}, "reshape", "shape = " + MilProgram::ints({1, T, D}) + ", x = " + ctx);
        x = p.op({1, T, D}, "add", "x = " + x + ", y = " + linear(ctx, L + "_o", D, D, true, T));

        // Convolution module.
        h = layerNorm(x, L + "_conv_ln");
        h = p.op({1, D, T}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + h);
        const std::string conv1d = "dilations = " + MilProgram::ints({1}) + ", pad = " + MilProgram::ints({0, 0}) +
                                   ", pad_type = string(\"valid\"), strides = " + MilProgram::ints({1});
        h = p.op({1, 2 * D, T}, "conv", "bias = " + w(L + "_pw1_b", {2 * D}, 0.05f) + ", " + conv1d + ", groups = int32(1), weight = " +
                                            w(L + "_pw1_w", {2 * D, D, 1}, 1.0f / 32) + ", x = " + h);
        const auto [glu, gate] = p.split2({1, D, T}, 1, h);
        h = p.op({1, D, T}, "mul", "x = " + glu + ", y = " + p.op({1, D, T}, "sigmoid", "x = " + gate));
        h = p.op({1, D, T}, "conv", "bias = " + w(L + "_dw_b", {D}, 0.05f) + ", dilations = " + MilProgram::ints({1}) + ", groups = int32(" +
                                        std::to_string(D) + "), pad = " + MilProgram::ints({(d.kernel - 1) / 2, (d.kernel - 1) / 2}) +
                                        ", pad_type = string(\"custom\"), strides = " + MilProgram::ints({1}) + ", weight = " +
                                        w(L + "_dw_w", {D, 1, d.kernel}, 0.3f) + ", x = " + h);
        h = p.op({1, D, T}, "batch_norm", "beta = " + w(L + "_bn_b", {D}, 0.05f) + ", epsilon = fp16(0x1.5p-17), gamma = " +
                                              w(L + "_bn_g", {D}, 1.0f) + ", mean = " + w(L + "_bn_m", {D}, 0.05f) + ", variance = " +
                                              p.op({D}, "abs", "x = " + w(L + "_bn_v", {D}, 1.0f)) + ", x = " + h);
        h = p.op({1, D, T}, "silu", "x = " + h);
        h = p.op({1, D, T}, "conv", "bias = " + w(L + "_pw2_b", {D}, 0.05f) + ", " + conv1d + ", groups = int32(1), weight = " +
                                        w(L + "_pw2_w", {D, D, 1}, 1.0f / 32) + ", x = " + h);
        h = p.op({1, T, D}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + h);
        x = p.op({1, T, D}, "add", "x = " + x + ", y = " + h);

        x = feedForward(x, L + "_ff2");
        x = layerNorm(x, L + "_out_ln");
    }
    return x;
}

std::uint64_t writeFastConformerEncoder(const std::string& folder, const FastConformerDimensions& d) {
    std::filesystem::create_directories(folder + "/weights");
    WeightFileWriter weights(folder + "/weights/weight.bin");
    MilProgram p(weights);
    std::uint64_t parameters = 0;
    const long D = d.model;
    const long T = fastConformerFrames(d.frames);
    std::string x = p.op({1, d.mels, d.frames}, "cast", "dtype = string(\"fp16\"), x = mel");
    x = p.op({1, d.frames, d.mels}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + x);
    x = p.op({1, 1, d.frames, d.mels}, "expand_dims", "axes = " + MilProgram::ints({1}) + ", x = " + x);
    x = fastConformerSubsampling(p, parameters, x, d);
    x = fastConformerBlocks(p, parameters, x, T, d);
    x = p.op({1, D, T}, "transpose", "perm = " + MilProgram::ints({0, 2, 1}) + ", x = " + x);
    p.named("encoder", {1, D, T}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    weights.close();

    modelwriter::writeModelFolder(folder, p.program("coreml_encoder_bench",
                                                    "tensor<fp32, [1, " + std::to_string(d.mels) + ", " +
                                                        std::to_string(d.frames) + "]> mel",
                                                    "encoder"));
    return parameters;
}

}  // namespace benchsupport
