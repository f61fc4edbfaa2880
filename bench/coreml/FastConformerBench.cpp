// Benchmark of the Core ML stand-in on an encoder of the size the recogniser runs: a
// FastConformer (8x depthwise-striding subsampling, 24 blocks, d_model 1024, 8 heads with
// relative positions, feed-forward 4096, depthwise convolution kernel 9), about 0.6 B fp16
// parameters. The model is written as a real .mlmodelc (model.mil + weights/weight.bin) into a
// temporary folder, loaded, and run on 15 s of features (1501 frames of 128 mel bins -> 188
// encoder frames). Prints load time, peak resident memory and encode time.
//
//   coreml_encoder_bench [--layers N] [--runs N] [--keep]

#include "Platform/CoreML/MLModel.hpp"
#include "Platform/CoreML/Mil/Parallel.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

/// Streams blob records into weights/weight.bin without holding the weights in memory.
class WeightWriter {
public:
    explicit WeightWriter(const std::string& path) : out_(path, std::ios::binary) {
        std::vector<char> header(64, 0);
        out_.write(header.data(), 64);
        offset_ = 64;
    }

    /// Random fp16 values uniform in [-scale, scale]; returns the record offset.
    std::uint64_t addRandom(std::uint64_t count, float scale) {
        const std::uint64_t record = offset_;
        writeRecord(count);
        std::vector<float> floats(1 << 16);
        std::vector<std::uint16_t> halves(floats.size());
        std::uint64_t left = count;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, floats.size()));
            for (std::size_t k = 0; k < n; ++k) {
                state_ ^= state_ << 13;
                state_ ^= state_ >> 7;
                state_ ^= state_ << 17;
                floats[k] = scale * (static_cast<float>(state_ >> 40) / 8388608.0f - 1.0f);
            }
            coreml::mil::narrowToHalf(floats.data(), halves.data(), static_cast<std::int64_t>(n));
            out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(n * 2));
            left -= n;
        }
        finish(count * 2);
        return record;
    }

    /// Given fp16 values (for small exact tensors such as positional encodings).
    std::uint64_t addValues(const std::vector<float>& values) {
        const std::uint64_t record = offset_;
        writeRecord(values.size());
        std::vector<std::uint16_t> halves(values.size());
        coreml::mil::narrowToHalf(values.data(), halves.data(), static_cast<std::int64_t>(values.size()));
        out_.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
        finish(values.size() * 2);
        return record;
    }

    void close() {
        out_.seekp(0);
        const std::uint32_t version = 2;
        out_.write(reinterpret_cast<const char*>(&count_), 4);
        out_.write(reinterpret_cast<const char*>(&version), 4);
        out_.close();
    }

private:
    void writeRecord(std::uint64_t count) {
        char record[64] = {};
        const std::uint32_t sentinel = 0xDEADBEEF, code = 1;
        const std::uint64_t bytes = count * 2, data = offset_ + 64, padding = 0;
        std::memcpy(record, &sentinel, 4);
        std::memcpy(record + 4, &code, 4);
        std::memcpy(record + 8, &bytes, 8);
        std::memcpy(record + 16, &data, 8);
        std::memcpy(record + 24, &padding, 8);
        out_.write(record, 64);
        offset_ += 64;
        ++count_;
    }
    void finish(std::uint64_t bytes) {
        offset_ += bytes;
        const std::uint64_t pad = (64 - offset_ % 64) % 64;
        std::vector<char> zeros(pad, 0);
        out_.write(zeros.data(), static_cast<std::streamsize>(pad));
        offset_ += pad;
    }

    std::ofstream out_;
    std::uint64_t offset_ = 0;
    std::uint32_t count_ = 0;
    std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

std::string dims(const std::vector<long>& shape) {
    std::string s = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
    return s + "]";
}

/// Emits model.mil statements in the short spelling, fp16 throughout like converter output.
class Program {
public:
    explicit Program(WeightWriter& weights) : weights_(weights) {}

    static std::string type(const std::vector<long>& shape, const char* dtype = "fp16") {
        return std::string("tensor<") + dtype + ", " + dims(shape) + ">";
    }
    static std::string ints(const std::vector<long>& v) { return "tensor<int32, [" + std::to_string(v.size()) + "]>(" + dims(v) + ")"; }

    std::string weight(const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t count = 1;
        for (long d : shape) count *= static_cast<std::uint64_t>(d);
        const auto offset = weights_.addRandom(count, scale);
        return constant(name, shape, offset);
    }
    std::string values(const std::string& name, const std::vector<long>& shape, const std::vector<float>& v) {
        return constant(name, shape, weights_.addValues(v));
    }
    std::string op(const std::vector<long>& shape, const std::string& opType, const std::string& args, const char* dtype = "fp16") {
        return named("v" + std::to_string(counter_++), shape, opType, args, dtype);
    }
    std::string named(const std::string& name, const std::vector<long>& shape, const std::string& opType, const std::string& args,
                      const char* dtype = "fp16") {
        text_ << "            " << type(shape, dtype) << " " << name << " = " << opType << "(" << args << ")[name = string(\"" << name
              << "\")];\n";
        return name;
    }
    /// A two-way split along `axis`; returns the two names.
    std::pair<std::string, std::string> split2(const std::vector<long>& shape, long axis, const std::string& in) {
        const std::string a = "v" + std::to_string(counter_++);
        const std::string b = "v" + std::to_string(counter_++);
        text_ << "            " << type(shape) << " " << a << ", " << type(shape) << " " << b << " = split(axis = int32(" << axis
              << "), num_splits = int32(2), x = " << in << ")[name = string(\"" << a << "\")];\n";
        return {a, b};
    }
    std::string text() const { return text_.str(); }

private:
    std::string constant(const std::string& name, const std::vector<long>& shape, std::uint64_t offset) {
        text_ << "            " << type(shape) << " " << name << " = const()[name = string(\"" << name << "\"), val = " << type(shape)
              << "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" << offset << ")))];\n";
        return name;
    }

    WeightWriter& weights_;
    std::ostringstream text_;
    long counter_ = 0;
};

struct Dimensions {
    long mels = 128, frames = 1501, channels = 256, model = 1024, heads = 8, ff = 4096, kernel = 9, layers = 24;
};

/// Writes the encoder; returns the number of parameters.
std::uint64_t writeEncoder(const std::string& folder, const Dimensions& d) {
    std::filesystem::create_directories(folder + "/weights");
    WeightWriter weights(folder + "/weights/weight.bin");
    Program p(weights);
    std::uint64_t parameters = 0;
    auto w = [&](const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t n = 1;
        for (long x : shape) n *= static_cast<std::uint64_t>(x);
        parameters += n;
        return p.weight(name, shape, scale);
    };
    const long D = d.model, H = d.heads, E = D / H;
    auto out = [](long n) { return (n + 2 - 3) / 2 + 1; };
    const long t1 = out(d.frames), t2 = out(t1), T = out(t2);
    const long f1 = out(d.mels), f2 = out(f1), f3 = out(f2);
    const long C = d.channels;

    std::string x = p.op({1, d.mels, d.frames}, "cast", "dtype = string(\"fp16\"), x = mel");
    x = p.op({1, d.frames, d.mels}, "transpose", "perm = " + Program::ints({0, 2, 1}) + ", x = " + x);
    x = p.op({1, 1, d.frames, d.mels}, "expand_dims", "axes = " + Program::ints({1}) + ", x = " + x);
    const std::string pad = "pad = " + Program::ints({1, 1, 1, 1}) + ", pad_type = string(\"custom\"), strides = " + Program::ints({2, 2});
    auto conv = [&](const std::string& in, const std::string& weight, const std::string& bias, long groups, const std::vector<long>& shape,
                    const std::string& geometry) {
        return p.op(shape, "conv", "bias = " + bias + ", dilations = " + Program::ints({1, 1}) + ", groups = int32(" + std::to_string(groups) +
                                       "), " + geometry + ", weight = " + weight + ", x = " + in);
    };
    const std::string pointwise = "pad = " + Program::ints({0, 0, 0, 0}) + ", pad_type = string(\"valid\"), strides = " + Program::ints({1, 1});
    x = conv(x, w("sub_w0", {C, 1, 3, 3}, 0.3f), w("sub_b0", {C}, 0.1f), 1, {1, C, t1, f1}, pad);
    x = p.op({1, C, t1, f1}, "relu", "x = " + x);
    x = conv(x, w("sub_w1", {C, 1, 3, 3}, 0.3f), w("sub_b1", {C}, 0.1f), C, {1, C, t2, f2}, pad);
    x = conv(x, w("sub_w2", {C, C, 1, 1}, 0.06f), w("sub_b2", {C}, 0.1f), 1, {1, C, t2, f2}, pointwise);
    x = p.op({1, C, t2, f2}, "relu", "x = " + x);
    x = conv(x, w("sub_w3", {C, 1, 3, 3}, 0.3f), w("sub_b3", {C}, 0.1f), C, {1, C, T, f3}, pad);
    x = conv(x, w("sub_w4", {C, C, 1, 1}, 0.06f), w("sub_b4", {C}, 0.1f), 1, {1, C, T, f3}, pointwise);
    x = p.op({1, C, T, f3}, "relu", "x = " + x);
    x = p.op({1, T, C, f3}, "transpose", "perm = " + Program::ints({0, 2, 1, 3}) + ", x = " + x);
    x = p.op({1, T, C * f3}, "reshape", "shape = " + Program::ints({1, T, C * f3}) + ", x = " + x);
    x = p.op({1, T, D}, "linear", "bias = " + w("sub_out_b", {D}, 0.1f) + ", weight = " + w("sub_out_w", {D, C * f3}, 0.015f) + ", x = " + x);

    // Relative positional encodings for positions T-1 ... -(T-1).
    std::vector<float> pe(static_cast<std::size_t>((2 * T - 1) * D));
    for (long i = 0; i < 2 * T - 1; ++i) {
        const double pos = static_cast<double>(T - 1 - i);
        for (long j = 0; j < D / 2; ++j) {
            const double angle = pos / std::pow(10000.0, 2.0 * j / D);
            pe[static_cast<std::size_t>(i * D + 2 * j)] = static_cast<float>(std::sin(angle));
            pe[static_cast<std::size_t>(i * D + 2 * j + 1)] = static_cast<float>(std::cos(angle));
        }
    }
    const std::string posEmb = p.values("pos_emb", {1, 2 * T - 1, D}, pe);

    auto layerNorm = [&](const std::string& in, const std::string& prefix) {
        return p.op({1, T, D}, "layer_norm", "axes = " + Program::ints({-1}) + ", beta = " + w(prefix + "_b", {D}, 0.05f) +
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
            std::string r = p.op({1, rows, H, E}, "reshape", "shape = " + Program::ints({1, rows, H, E}) + ", x = " + in);
            return p.op({1, H, rows, E}, "transpose", "perm = " + Program::ints({0, 2, 1, 3}) + ", x = " + r);
        };
        const std::string q = p.op({1, T, H, E}, "reshape", "shape = " + Program::ints({1, T, H, E}) + ", x = " + linear(h, L + "_q", D, D, true, T));
        const std::string k = heads(linear(h, L + "_k", D, D, true, T), T);
        const std::string v = heads(linear(h, L + "_v", D, D, true, T), T);
        const std::string pos = heads(linear(posEmb, L + "_pos", D, D, false, 2 * T - 1), 2 * T - 1);
        const std::string qu = p.op({1, H, T, E}, "transpose", "perm = " + Program::ints({0, 2, 1, 3}) + ", x = " +
                                                            p.op({1, T, H, E}, "add", "x = " + q + ", y = " + w(L + "_pos_u", {H, E}, 0.05f)));
        const std::string qv = p.op({1, H, T, E}, "transpose", "perm = " + Program::ints({0, 2, 1, 3}) + ", x = " +
                                                            p.op({1, T, H, E}, "add", "x = " + q + ", y = " + w(L + "_pos_v", {H, E}, 0.05f)));
        const std::string ac = p.op({1, H, T, T}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + qu + ", y = " + k);
        std::string bd = p.op({1, H, T, 2 * T - 1}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + qv + ", y = " + pos);
        bd = p.op({1, H, T, 2 * T}, "pad", "constant_val = fp16(0x0p+0), mode = string(\"constant\"), pad = " + Program::ints({0, 0, 0, 0, 0, 0, 1, 0}) + ", x = " + bd);
        bd = p.op({1, H, 2 * T, T}, "reshape", "shape = " + Program::ints({1, H, 2 * T, T}) + ", x = " + bd);
        bd = p.op({1, H, 2 * T - 1, T}, "slice_by_index", "begin = " + Program::ints({0, 0, 1, 0}) + ", end = " + Program::ints({1, H, 2 * T, T}) + ", x = " + bd);
        bd = p.op({1, H, T, 2 * T - 1}, "reshape", "shape = " + Program::ints({1, H, T, 2 * T - 1}) + ", x = " + bd);
        bd = p.op({1, H, T, T}, "slice_by_index", "begin = " + Program::ints({0, 0, 0, 0}) + ", end = " + Program::ints({1, H, T, T}) + ", x = " + bd);
        std::string scores = p.op({1, H, T, T}, "add", "x = " + ac + ", y = " + bd);
        scores = p.op({1, H, T, T}, "mul", "x = " + scores + ", y = fp16(" + std::string("0x1.6a09e6p-4") + ")");
        scores = p.op({1, H, T, T}, "softmax", "axis = int32(-1), x = " + scores);
        std::string ctx = p.op({1, H, T, E}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = " + scores + ", y = " + v);
        ctx = p.op({1, T, H, E}, "transpose", "perm = " + Program::ints({0, 2, 1, 3}) + ", x = " + ctx);
        ctx = p.op({1, T, D}, "reshape", "shape = " + Program::ints({1, T, D}) + ", x = " + ctx);
        x = p.op({1, T, D}, "add", "x = " + x + ", y = " + linear(ctx, L + "_o", D, D, true, T));

        // Convolution module.
        h = layerNorm(x, L + "_conv_ln");
        h = p.op({1, D, T}, "transpose", "perm = " + Program::ints({0, 2, 1}) + ", x = " + h);
        const std::string conv1d = "dilations = " + Program::ints({1}) + ", pad = " + Program::ints({0, 0}) +
                                   ", pad_type = string(\"valid\"), strides = " + Program::ints({1});
        h = p.op({1, 2 * D, T}, "conv", "bias = " + w(L + "_pw1_b", {2 * D}, 0.05f) + ", " + conv1d + ", groups = int32(1), weight = " +
                                            w(L + "_pw1_w", {2 * D, D, 1}, 1.0f / 32) + ", x = " + h);
        const auto [glu, gate] = p.split2({1, D, T}, 1, h);
        h = p.op({1, D, T}, "mul", "x = " + glu + ", y = " + p.op({1, D, T}, "sigmoid", "x = " + gate));
        h = p.op({1, D, T}, "conv", "bias = " + w(L + "_dw_b", {D}, 0.05f) + ", dilations = " + Program::ints({1}) + ", groups = int32(" +
                                        std::to_string(D) + "), pad = " + Program::ints({(d.kernel - 1) / 2, (d.kernel - 1) / 2}) +
                                        ", pad_type = string(\"custom\"), strides = " + Program::ints({1}) + ", weight = " +
                                        w(L + "_dw_w", {D, 1, d.kernel}, 0.3f) + ", x = " + h);
        h = p.op({1, D, T}, "batch_norm", "beta = " + w(L + "_bn_b", {D}, 0.05f) + ", epsilon = fp16(0x1.5p-17), gamma = " +
                                              w(L + "_bn_g", {D}, 1.0f) + ", mean = " + w(L + "_bn_m", {D}, 0.05f) + ", variance = " +
                                              p.op({D}, "abs", "x = " + w(L + "_bn_v", {D}, 1.0f)) + ", x = " + h);
        h = p.op({1, D, T}, "silu", "x = " + h);
        h = p.op({1, D, T}, "conv", "bias = " + w(L + "_pw2_b", {D}, 0.05f) + ", " + conv1d + ", groups = int32(1), weight = " +
                                        w(L + "_pw2_w", {D, D, 1}, 1.0f / 32) + ", x = " + h);
        h = p.op({1, T, D}, "transpose", "perm = " + Program::ints({0, 2, 1}) + ", x = " + h);
        x = p.op({1, T, D}, "add", "x = " + x + ", y = " + h);

        x = feedForward(x, L + "_ff2");
        x = layerNorm(x, L + "_out_ln");
    }
    x = p.op({1, D, T}, "transpose", "perm = " + Program::ints({0, 2, 1}) + ", x = " + x);
    p.named("encoder", {1, D, T}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    weights.close();

    std::ofstream mil(folder + "/model.mil");
    mil << "program(1.3)\n[buildInfo = dict<string, string>({{\"generator\", \"coreml_encoder_bench\"}})]\n{\n"
        << "    func main<ios17>(tensor<fp32, [1, " << d.mels << ", " << d.frames << "]> mel) {\n"
        << p.text() << "        } -> (encoder);\n}\n";
    return parameters;
}

}  // namespace

int main(int argc, char** argv) {
    Dimensions d;
    int runs = 3;
    bool keep = false;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--layers" && k + 1 < argc) d.layers = std::stol(argv[++k]);
        else if (arg == "--runs" && k + 1 < argc) runs = std::stoi(argv[++k]);
        else if (arg == "--keep") keep = true;
        else {
            std::cerr << "usage: coreml_encoder_bench [--layers N] [--runs N] [--keep]\n";
            return 2;
        }
    }
    const std::string folder = (std::filesystem::temp_directory_path() / ("coreml-bench-" + std::to_string(::getpid())) / "Encoder.mlmodelc").string();
    auto start = Clock::now();
    const std::uint64_t parameters = writeEncoder(folder, d);
    std::printf("wrote %s: %.3f B parameters, %.2f GB of weights in %.2f s\n", folder.c_str(), parameters / 1e9,
                static_cast<double>(std::filesystem::file_size(folder + "/weights/weight.bin")) / 1e9, seconds(start));
    std::fflush(stdout);

    int status = 0;
    try {
        start = Clock::now();
        coreml::MLModel model(folder);
        const double loadSeconds = seconds(start);
        std::printf("load: %.2f s (goal <= 3 s), peak memory after load %.2f GB\n", loadSeconds, peakResidentKiB() / 1048576.0);
        std::fflush(stdout);

        auto mel = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, d.mels, d.frames}, coreml::MLMultiArrayDataType::float32);
        std::mt19937 random(1);
        std::normal_distribution<float> normal;
        for (std::int64_t k = 0; k < mel->count(); ++k) static_cast<float*>(mel->dataPointer())[k] = normal(random);
        coreml::MLDictionaryFeatureProvider input(std::map<std::string, std::shared_ptr<coreml::MLMultiArray>>{{"mel", mel}});
        double best = 1e9;
        for (int r = 0; r < runs; ++r) {
            start = Clock::now();
            auto result = model.prediction(input);
            const double s = seconds(start);
            best = std::min(best, s);
            const auto encoder = result->featureValue("encoder")->multiArrayValue();
            std::printf("encode 15 s of audio: %.3f s (output [%lld, %lld, %lld], first value %.4f)\n", s,
                        static_cast<long long>(encoder->shape()[0]), static_cast<long long>(encoder->shape()[1]),
                        static_cast<long long>(encoder->shape()[2]), (*encoder)[0]);
            std::fflush(stdout);
        }
        std::printf("best encode: %.3f s (goal <= 1.0 s); peak memory %.2f GB (goal <= 3.5 GB); %d threads\n", best,
                    peakResidentKiB() / 1048576.0, coreml::mil::threadCount());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "coreml_encoder_bench: %s\n", e.what());
        status = 1;
    }
    if (!keep) std::filesystem::remove_all(std::filesystem::path(folder).parent_path());
    return status;
}
