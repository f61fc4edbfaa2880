// The streaming Sortformer diarizer with full-size models (random weights, the real shapes),
// written at run time into a temporary folder, one per preset:
//
//   pre-encoder  8x depthwise-striding subsampling of the 128-band window to width 512, whose
//                frames are "chunk_pre_encoder_embs_out" (fp16)
//   sequence     the valid speaker-cache rows, FIFO rows and window frames gathered by their lengths
//   encoder      a FastConformer of 17 blocks at width 512 (8 heads, feed-forward 2048, kernel 9),
//                a projection to 192 and a Transformer encoder of 18 post-norm layers at width 192
//                (8 heads, feed-forward 768)
//   head         192 -> 192 (relu) -> 4 speakers, sigmoid: "speaker_preds"
//
// For each preset a recording is diarized whole (processComplete) and streamed in pieces of
// 0.5 s; reports the real-time factors, CPU time, peak memory and the load average.
//
//   sortformer_bench [--seconds S] [--preset default|nvidiaLowLatency|nvidiaHighLatency] [--keep]

#include "Platform/Compute/PreparedWeightsCache.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Sonaric/Diarizer/SortformerDiarizer.hpp"
#include "bench/support/BenchClock.hpp"
#include "bench/support/FastConformerWriter.hpp"
#include "bench/support/SpeechLikeAudio.hpp"
#include "tools/model-writer/MilProgram.hpp"
#include "tools/model-writer/ModelFolder.hpp"
#include "tools/model-writer/WeightFileWriter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::Clock;
using benchsupport::cpuSeconds;
using benchsupport::loadAverage;
using benchsupport::seconds;
using modelwriter::MilProgram;

namespace {

std::string n(long v) { return std::to_string(v); }

/// Writes the model of `config` into `folder`; returns its parameter count.
std::uint64_t writeSortformerModel(const fs::path& folder, const sonaric::SortformerConfig& config) {
    fs::create_directories(folder / "weights");
    modelwriter::WeightFileWriter weights(folder / "weights" / "weight.bin");
    MilProgram p(weights);
    std::uint64_t parameters = 0;
    auto w = [&](const std::string& name, const std::vector<long>& shape, float scale) {
        std::uint64_t count = 1;
        for (long x : shape) count *= static_cast<std::uint64_t>(x);
        parameters += count;
        return p.weight(name, shape, scale);
    };
    const long M = config.inputMelFrames(), K = config.spkcacheLen, F = config.fifoLen;
    const long D = sonaric::SortformerConfig::preEncoderDims;
    benchsupport::FastConformerDimensions d;
    d.mels = 128;
    d.frames = M;
    d.channels = 256;
    d.model = D;
    d.heads = 8;
    d.ff = 2048;
    d.kernel = 9;
    d.layers = 17;
    const long T = benchsupport::fastConformerFrames(M);
    const long L = K + F + T;
    const char* i32 = "int32";

    // Pre-encoder.
    std::string x = p.op({1, M, 128}, "cast", "dtype = string(\"fp16\"), x = chunk");
    x = p.op({1, 1, M, 128}, "expand_dims", "axes = " + MilProgram::ints({1}) + ", x = " + x);
    const std::string embs = benchsupport::fastConformerSubsampling(p, parameters, x, d);
    p.named("chunk_pre_encoder_embs_out", {1, T, D}, "identity", "x = " + embs);
    const std::string len7 = p.op({1}, "add", "x = chunk_lengths, y = int32(7)", i32);
    p.named("chunk_pre_encoder_lengths_out", {1}, "floor_div", "x = " + len7 + ", y = int32(8)", i32);

    // The valid cache rows, FIFO rows and window frames, gathered into one sequence.
    const std::string cache = p.op({1, K, D}, "cast", "dtype = string(\"fp16\"), x = spkcache");
    const std::string fifo = p.op({1, F, D}, "cast", "dtype = string(\"fp16\"), x = fifo");
    const std::string full =
        p.op({1, L, D}, "concat", "axis = int32(1), interleave = bool(false), values = (" + cache + ", " + fifo + ", " + embs + ")");
    const std::string pos = p.op({L}, "range_1d", "end = int32(" + n(L) + "), start = int32(0), step = int32(1)", i32);
    const std::string cacheFifo = p.op({1}, "add", "x = spkcache_lengths, y = fifo_lengths", i32);
    const std::string inCache = p.op({L}, "less", "x = " + pos + ", y = spkcache_lengths", "bool");
    const std::string inFifo = p.op({L}, "less", "x = " + pos + ", y = " + cacheFifo, "bool");
    const std::string fromFifo =
        p.op({L}, "sub", "x = " + p.op({L}, "add", "x = " + pos + ", y = int32(" + n(K) + ")", i32) + ", y = spkcache_lengths", i32);
    const std::string fromChunk =
        p.op({L}, "sub", "x = " + p.op({L}, "add", "x = " + pos + ", y = int32(" + n(K + F) + ")", i32) + ", y = " + cacheFifo, i32);
    std::string index = p.op({L}, "select", "a = " + fromFifo + ", b = " + fromChunk + ", cond = " + inFifo, i32);
    index = p.op({L}, "select", "a = " + pos + ", b = " + index + ", cond = " + inCache, i32);
    index = p.op({L}, "minimum", "x = " + index + ", y = int32(" + n(L - 1) + ")", i32);
    x = p.op({1, L, D}, "gather", "axis = int32(1), batch_dims = int32(0), indices = " + index + ", x = " + full);

    // FastConformer, projection, Transformer.
    x = benchsupport::fastConformerBlocks(p, parameters, x, L, d);
    constexpr long H = 192, heads = 8, E = H / heads, FF = 768;
    auto linear = [&](const std::string& in, const std::string& name, long out, long inDim) {
        return p.op({1, L, out}, "linear",
                    "bias = " + w(name + "_b", {out}, 0.05f) + ", weight = " +
                        w(name + "_w", {out, inDim}, 1.0f / std::sqrt(static_cast<float>(inDim))) + ", x = " + in);
    };
    auto layerNorm = [&](const std::string& in, const std::string& name) {
        return p.op({1, L, H}, "layer_norm", "axes = " + MilProgram::ints({-1}) + ", beta = " + w(name + "_b", {H}, 0.05f) +
                                                 ", epsilon = fp16(0x1.5p-17), gamma = " + w(name + "_g", {H}, 1.0f) + ", x = " + in);
    };
    x = linear(x, "proj", H, D);
    for (long layer = 0; layer < 18; ++layer) {
        const std::string t = "t" + n(layer);
        auto heads4 = [&](const std::string& in) {
            const std::string r = p.op({1, L, heads, E}, "reshape", "shape = " + MilProgram::ints({1, L, heads, E}) + ", x = " + in);
            return p.op({1, heads, L, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + r);
        };
        const std::string q = heads4(linear(x, t + "_q", H, H));
        const std::string k = heads4(linear(x, t + "_k", H, H));
        const std::string v = heads4(linear(x, t + "_v", H, H));
        std::string scores = p.op({1, heads, L, L}, "matmul", "transpose_x = bool(false), transpose_y = bool(true), x = " + q + ", y = " + k);
        scores = p.op({1, heads, L, L}, "mul", "x = " + scores + ", y = fp16(0x1.a2p-3)");
        scores = p.op({1, heads, L, L}, "softmax", "axis = int32(-1), x = " + scores);
        std::string ctx = p.op({1, heads, L, E}, "matmul", "transpose_x = bool(false), transpose_y = bool(false), x = " + scores + ", y = " + v);
        ctx = p.op({1, L, heads, E}, "transpose", "perm = " + MilProgram::ints({0, 2, 1, 3}) + ", x = " + ctx);
        ctx = p.op({1, L, H}, "reshape", "shape = " + MilProgram::ints({1, L, H}) + ", x = " + ctx);
        x = layerNorm(p.op({1, L, H}, "add", "x = " + x + ", y = " + linear(ctx, t + "_o", H, H)), t + "_ln1");
        std::string ff = p.op({1, L, FF}, "relu", "x = " + linear(x, t + "_ff1", FF, H));
        x = layerNorm(p.op({1, L, H}, "add", "x = " + x + ", y = " + linear(ff, t + "_ff2", H, FF)), t + "_ln2");
    }
    x = p.op({1, L, H}, "relu", "x = " + linear(x, "head1", H, H));
    x = p.op({1, L, 4}, "sigmoid", "x = " + linear(x, "head2", 4, H));
    p.named("speaker_preds", {1, L, 4}, "cast", "dtype = string(\"fp32\"), x = " + x, "fp32");
    weights.close();

    const std::string params = "tensor<fp32, [1, " + n(M) + ", 128]> chunk, tensor<int32, [1]> chunk_lengths, tensor<fp32, [1, " +
                               n(F) + ", " + n(D) + "]> fifo, tensor<int32, [1]> fifo_lengths, tensor<fp32, [1, " + n(K) + ", " +
                               n(D) + "]> spkcache, tensor<int32, [1]> spkcache_lengths";
    modelwriter::writeModelFolder(folder, p.program("sortformer_bench", params,
                                                    "speaker_preds, chunk_pre_encoder_lengths_out, chunk_pre_encoder_embs_out"));
    return parameters;
}

struct Preset {
    const char* name;
    const char* model;
    sonaric::SortformerConfig config;
    double goal;
};

}  // namespace

int main(int argc, char** argv) {
    double audioSeconds = 60;
    bool keep = false;
    std::string only;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) {
            audioSeconds = std::stod(argv[++k]);
        } else if (arg == "--preset" && k + 1 < argc) {
            only = argv[++k];
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--help") {
            std::cout << "usage: sortformer_bench [--seconds S] [--preset NAME] [--keep] [--help]\n";
            return 0;
 } else {
            std::cerr << "usage: sortformer_bench [--seconds S] [--preset NAME] [--keep] [--help]\n";
            return 2;
 }
    }
    const Preset presets[] = {
        {"default", "SortformerV2", sonaric::SortformerConfig::defaults(), 0.15},
        {"nvidiaLowLatency", "SortformerNvidiaLowV2", sonaric::SortformerConfig::nvidiaLowLatency(), 0.15},
        {"nvidiaHighLatency", "SortformerNvidiaHighV2", sonaric::SortformerConfig::nvidiaHighLatency(), 0.05},
    };
    const fs::path root = fs::temp_directory_path() / ("sortformer-bench-" + std::to_string(::getpid()));
    const auto audio = benchsupport::speechLikeAudio(audioSeconds);
    std::cout << "threads " << compute::ThreadPool::shared().threads() << ", audio " << audioSeconds << " s, load "
              << loadAverage() << "\n";
    for (const auto& preset : presets) {
        if (!only.empty() && only != preset.name) continue;
        const fs::path folder = root / (std::string(preset.model) + ".mlmodelc");
        auto start = Clock::now();
        const auto parameters = writeSortformerModel(folder, preset.config);
        const double writeSeconds = seconds(start);
        start = Clock::now();
        sonaric::SortformerDiarizer diarizer(preset.config);
        diarizer.initialize(sonaric::SortformerModels(preset.config, coreml::MLModel::load(folder), 0.0));
        const double loadSeconds = seconds(start);
        compute::PreparedWeightsCache::waitForWrites();  // the first load's file of prepared weights, before any timing

        double cpu = cpuSeconds();
        start = Clock::now();
        int windows = 0;
        // Each window's time from the progress calls: on a shared machine the median says more
        // than the total, which a few preempted windows can double.
        std::vector<double> windowSeconds;
        auto last = Clock::now();
        const auto timeline = diarizer.processComplete(audio, [&](std::int64_t, std::int64_t, int done) {
            windows = done;
            windowSeconds.push_back(seconds(last));
            last = Clock::now();
        });
        const double wholeSeconds = seconds(start);
        const double wholeCpu = cpuSeconds() - cpu;

        diarizer.reset();
        cpu = cpuSeconds();
        start = Clock::now();
        const std::size_t piece = 8000;
        for (std::size_t at = 0; at < audio.size(); at += piece) {
            diarizer.processSamples(std::span(audio).subspan(at, std::min(piece, audio.size() - at)));
        }
        const double streamSeconds = seconds(start);
        const double streamCpu = cpuSeconds() - cpu;

        std::printf("%-18s %.1fM parameters (written in %.1f s, loaded in %.1f s), %d windows, %d frames\n", preset.name,
                    static_cast<double>(parameters) / 1e6, writeSeconds, loadSeconds, windows, timeline.numFrames());
        std::sort(windowSeconds.begin(), windowSeconds.end());
        // Each window confirms chunkLen output frames of audio.
        const double windowAudio = preset.config.chunkLen * static_cast<double>(preset.config.frameDurationSeconds());
        const double medianWindow = windowSeconds.empty() ? 0.0 : windowSeconds[windowSeconds.size() / 2];
        std::printf("  whole:    RTF %.4f (%.2f s, CPU %.2f s)   goal <= %.2f\n", wholeSeconds / audioSeconds, wholeSeconds,
                    wholeCpu, preset.goal);
        std::printf("  window:   median %.1f ms, fastest %.1f ms (%.2f s of audio each, RTF of the median %.4f)\n",
                    medianWindow * 1e3, windowSeconds.empty() ? 0.0 : windowSeconds.front() * 1e3,
                    windowAudio, medianWindow / windowAudio);
        std::printf("  streamed: RTF %.4f (%.2f s, CPU %.2f s) in pieces of 0.5 s\n", streamSeconds / audioSeconds,
                    streamSeconds, streamCpu);
        std::printf("  peak memory so far %.2f GB, load %s\n", benchsupport::peakMemoryGB(), loadAverage().c_str());
        std::fflush(stdout);
        if (!keep) fs::remove_all(folder);
    }
    if (!keep) fs::remove_all(root);
    return 0;
}
