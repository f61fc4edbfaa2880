// Whisper runtime benchmark on a model file with the exact large-v3-turbo shapes.
//
//   whisper_bench [--types f16,q5_0] [--dir DIR] [--decoder | --fallback]
//
// --decoder measures the decoder alone (on an encoder output of noise): per-token time and
// prefill at 1, 2 and 8 threads, and one step of five decoders one after another and as one
// batch. --fallback measures one window's temperature fallback (five sampled decodings) the two
// ways.
// Writes one model file per type into a fresh temporary folder (removed at the end), then measures
// each in a child process of its own, so that peak memory is the model's alone; f16 once on the
// fp32 product path and once on the BF16 path (where the processor has it; else the int8 path of
// prepared weights with AVX2), side by side. The weights are
// random, except that the decoder's position and a few token embeddings are set so that greedy
// decoding writes a fixed 24-token transcript; the timings do not depend on the values.

#include "bench/support/BenchClock.hpp"
#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Whisper/GgmlType.hpp"
#include "Platform/Whisper/Int8Weights.hpp"
#include "Platform/Whisper/MelSpectrogram.hpp"
#include "Platform/Whisper/Model.hpp"
#include "Platform/Whisper/Transcriber.hpp"
#include "Platform/Whisper/Vocabulary.hpp"

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using whisper::GgmlType;

constexpr int kVocab = 51866, kCtx = 1500, kState = 1280, kHeads = 20, kEncoderLayers = 32, kTextCtx = 448,
              kDecoderLayers = 4, kMels = 128;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fast reproducible noise, roughly normal (Irwin-Hall with four uniforms).
struct Noise {
    std::uint64_t state;
    explicit Noise(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    float uniform() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<float>(state >> 40) / static_cast<float>(1ull << 24);
    }
    float normal() { return (uniform() + uniform() + uniform() + uniform() - 2.0f) * 1.7320508f; }
};

class ModelWriter {
public:
    ModelWriter(const std::filesystem::path& path, GgmlType weightType) : out_(path, std::ios::binary), type_(weightType) {}

    void header(const std::vector<float>& filters, const std::vector<std::string>& tokens) {
        const int ftype = type_ == GgmlType::F16 ? 1 : type_ == GgmlType::Q8_0 ? 2007 : type_ == GgmlType::Q5_0 ? 2008 : 0;
        for (int v : {0x67676d6c, kVocab, kCtx, kState, kHeads, kEncoderLayers, kTextCtx, kState, kHeads, kDecoderLayers,
                      kMels, ftype}) {
            put(v);
        }
        put(kMels);
        put(201);
        out_.write(reinterpret_cast<const char*>(filters.data()), static_cast<std::streamsize>(filters.size() * 4));
        put(static_cast<int>(tokens.size()));
        for (const auto& t : tokens) {
            put(static_cast<int>(t.size()));
            out_.write(t.data(), static_cast<std::streamsize>(t.size()));
        }
    }

    // rows x cols values from `row(r, buffer)`, stored as `type`.
    template <typename RowFn>
    void tensor(const std::string& name, std::vector<int> ne, GgmlType type, RowFn row) {
        put(static_cast<int>(ne.size()));
        put(static_cast<int>(name.size()));
        put(static_cast<int>(type));
        for (int n : ne) put(n);
        out_.write(name.data(), static_cast<std::streamsize>(name.size()));
        const std::size_t cols = static_cast<std::size_t>(ne[0]);
        std::size_t rows = 1;
        for (std::size_t i = 1; i < ne.size(); ++i) rows *= static_cast<std::size_t>(ne[i]);
        // Rows in parallel chunks: generation and quantisation of 800 million values is slow alone.
        const std::size_t chunk = 4096;
        const std::size_t bytesPerRow = whisper::rowBytes(type, cols);
        std::vector<std::uint8_t> bytes(chunk * bytesPerRow);
        for (std::size_t first = 0; first < rows; first += chunk) {
            const std::size_t count = std::min(chunk, rows - first);
            std::vector<std::thread> workers;
            const std::size_t threads = 8;
            for (std::size_t t = 0; t < threads; ++t) {
                workers.emplace_back([&, t] {
                    std::vector<float> values(cols);
                    for (std::size_t r = t; r < count; r += threads) {
                        row(first + r, values);
                        whisper::quantizeRow(type, values.data(), bytes.data() + r * bytesPerRow, cols);
                    }
                });
            }
            for (auto& w : workers) w.join();
            out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(count * bytesPerRow));
        }
    }

    GgmlType weightType() const { return type_; }

private:
    void put(int v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
    std::ofstream out_;
    GgmlType type_;
};

std::vector<std::string> realOrSyntheticVocabulary(std::vector<float>& filters) {
    const auto real = std::filesystem::path(MURMLY_SHARED_FIXTURES_DIR) / "whisper" / "for-tests-ggml-tiny.bin";
    std::vector<std::string> tokens;
    if (std::filesystem::exists(real)) {
        auto model = whisper::Model::loadWithoutTensors(real);
        for (int i = 0; i < model->vocabulary().eot(); ++i) tokens.emplace_back(model->vocabulary().bytes(i));
    } else {
        for (int i = 0; i < 50257; ++i) tokens.push_back(" t" + std::to_string(i));
    }
    // Smooth triangular stand-in filters (only the shape of the work matters here).
    filters.assign(static_cast<std::size_t>(kMels) * 201, 0.0f);
    for (int m = 0; m < kMels; ++m) {
        const int centre = 1 + m * 199 / kMels;
        for (int k = std::max(0, centre - 2); k <= std::min(200, centre + 2); ++k) {
            filters[static_cast<std::size_t>(m) * 201 + static_cast<std::size_t>(k)] = 0.01f * static_cast<float>(3 - std::abs(k - centre));
        }
    }
    return tokens;
}

// The transcript the rigged decoder writes: "en", then <|0.00|>, 20 text tokens, <|4.00|>, end.
std::vector<int> riggedTargets(const whisper::Vocabulary& v) {
    std::vector<int> targets{v.languageToken(0), v.transcribe(), v.timestampBegin()};
    for (int i = 0; i < 20; ++i) targets.push_back(1000 + 37 * i);
    targets.push_back(v.timestampBegin() + 200);
    targets.push_back(v.eot());
    return targets;
}

void writeModel(const std::filesystem::path& path, GgmlType type) {
    std::vector<float> filters;
    const auto tokens = realOrSyntheticVocabulary(filters);
    ModelWriter w(path, type);
    w.header(filters, tokens);
    const int s = kState;
    auto noise = [](std::uint64_t seed, float sigma) {
        return [seed, sigma](std::size_t r, std::vector<float>& row) {
            Noise n(seed * 1000003ull + r);
            for (float& v : row) v = n.normal() * sigma;
        };
    };
    auto constant = [](float value) { return [value](std::size_t, std::vector<float>& row) { std::fill(row.begin(), row.end(), value); }; };
    std::uint64_t seed = 1;
    auto block = [&](const std::string& p, bool cross) {
        const GgmlType big = type;
        w.tensor(p + ".attn_ln.weight", {s}, GgmlType::F32, constant(1.0f));
        w.tensor(p + ".attn_ln.bias", {s}, GgmlType::F32, constant(0.0f));
        for (const std::string& a : cross ? std::vector<std::string>{".attn", ".cross_attn"} : std::vector<std::string>{".attn"}) {
            if (a == ".cross_attn") {
                w.tensor(p + ".cross_attn_ln.weight", {s}, GgmlType::F32, constant(1.0f));
                w.tensor(p + ".cross_attn_ln.bias", {s}, GgmlType::F32, constant(0.0f));
            }
            w.tensor(p + a + ".query.weight", {s, s}, big, noise(seed++, 0.02f));
            w.tensor(p + a + ".query.bias", {s}, GgmlType::F32, constant(0.0f));
            w.tensor(p + a + ".key.weight", {s, s}, big, noise(seed++, 0.02f));
            w.tensor(p + a + ".value.weight", {s, s}, big, noise(seed++, 0.02f));
            w.tensor(p + a + ".value.bias", {s}, GgmlType::F32, constant(0.0f));
            w.tensor(p + a + ".out.weight", {s, s}, big, noise(seed++, 0.02f));
            w.tensor(p + a + ".out.bias", {s}, GgmlType::F32, constant(0.0f));
        }
        w.tensor(p + ".mlp_ln.weight", {s}, GgmlType::F32, constant(1.0f));
        w.tensor(p + ".mlp_ln.bias", {s}, GgmlType::F32, constant(0.0f));
        w.tensor(p + ".mlp.0.weight", {s, 4 * s}, big, noise(seed++, 0.02f));
        w.tensor(p + ".mlp.0.bias", {4 * s}, GgmlType::F32, constant(0.0f));
        w.tensor(p + ".mlp.2.weight", {4 * s, s}, big, noise(seed++, 0.02f));
        w.tensor(p + ".mlp.2.bias", {s}, GgmlType::F32, constant(0.0f));
    };
    w.tensor("encoder.positional_embedding", {s, kCtx}, GgmlType::F32, [&](std::size_t t, std::vector<float>& row) {
        const double increment = std::log(10000.0) / (s / 2 - 1);
        for (int i = 0; i < s / 2; ++i) {
            const double angle = static_cast<double>(t) * std::exp(-increment * i);
            row[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(angle));
            row[static_cast<std::size_t>(i + s / 2)] = static_cast<float>(std::cos(angle));
        }
    });
    w.tensor("encoder.conv1.weight", {3, kMels, s}, GgmlType::F16, noise(seed++, 0.05f));
    w.tensor("encoder.conv1.bias", {1, s}, GgmlType::F32, constant(0.0f));
    w.tensor("encoder.conv2.weight", {3, s, s}, GgmlType::F16, noise(seed++, 0.02f));
    w.tensor("encoder.conv2.bias", {1, s}, GgmlType::F32, constant(0.0f));
    for (int l = 0; l < kEncoderLayers; ++l) block("encoder.blocks." + std::to_string(l), false);
    w.tensor("encoder.ln_post.weight", {s}, GgmlType::F32, constant(1.0f));
    w.tensor("encoder.ln_post.bias", {s}, GgmlType::F32, constant(0.0f));

    // Decoder positions and the transcript's token embeddings point along shared directions.
    const auto vocabulary = *whisper::Vocabulary::forSize(kVocab);
    const auto targets = riggedTargets(vocabulary);
    std::vector<std::vector<float>> directions(targets.size(), std::vector<float>(static_cast<std::size_t>(s)));
    for (std::size_t p = 0; p < targets.size(); ++p) {
        Noise n(77 + p);
        double mean = 0.0, norm = 0.0;
        for (float& v : directions[p]) { v = n.normal(); mean += v; }
        mean /= s;
        for (float& v : directions[p]) { v -= static_cast<float>(mean); norm += static_cast<double>(v) * v; }
        for (float& v : directions[p]) v /= static_cast<float>(std::sqrt(norm));
    }
    std::map<int, std::size_t> targetPosition;
    for (std::size_t p = 0; p < targets.size(); ++p) targetPosition[targets[p]] = p;
    w.tensor("decoder.positional_embedding", {s, kTextCtx}, GgmlType::F32, [&](std::size_t p, std::vector<float>& row) {
        noise(seed + 1000, 0.02f)(p, row);
        if (p < directions.size()) for (std::size_t i = 0; i < row.size(); ++i) row[i] = 17.0f * directions[p][i];
    });
    w.tensor("decoder.token_embedding.weight", {s, kVocab}, type, [&](std::size_t t, std::vector<float>& row) {
        noise(seed + 1001, 0.02f)(t, row);
        const auto found = targetPosition.find(static_cast<int>(t));
        if (found != targetPosition.end()) for (std::size_t i = 0; i < row.size(); ++i) row[i] = 8.0f * directions[found->second][i];
    });
    seed += 2000;
    for (int l = 0; l < kDecoderLayers; ++l) block("decoder.blocks." + std::to_string(l), true);
    w.tensor("decoder.ln.weight", {s}, GgmlType::F32, constant(1.0f));
    w.tensor("decoder.ln.bias", {s}, GgmlType::F32, constant(0.0f));
}

std::vector<float> dictation(double seconds) {
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
    Noise n(5);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 50 * std::sin(3 * t)) * t) + 0.01 * n.normal());
    }
    return audio;
}

// The decoder alone, at 1, 2 and 8 threads: a prompt with a long context (prefill), then single
// tokens through the cache.
void measureDecoder(const whisper::Model& model, whisper::Transcriber& transcriber, const std::string& label,
                    std::vector<float> encoderOutput) {
    const auto& v = model.vocabulary();
    for (int threads : {1, 2, 8}) {
        transcriber.prepare(threads);
        auto& decoder = transcriber.decoder();
        decoder.setEncoderOutput(encoderOutput);
        std::vector<float> logits;
        // Prefill: earlier text (223 tokens, the most a window takes) and the start sequence.
        std::vector<int> prompt{v.startOfPrevious()};
        for (int i = 0; i < 223; ++i) prompt.push_back(2000 + 13 * i);
        for (int t : {v.sot(), v.languageToken(0), v.transcribe()}) prompt.push_back(t);
        double prefill = 1e9;
        for (int run = 0; run < 2; ++run) {
            auto cache = decoder.emptyCache();
            const auto start = Clock::now();
            decoder.forward(prompt.data(), static_cast<int>(prompt.size()), cache,
                            {static_cast<int>(prompt.size()) - 4, static_cast<int>(prompt.size()) - 1}, logits);
            prefill = std::min(prefill, since(start));
        }
        auto cache = decoder.emptyCache();
        decoder.forward(prompt.data() + prompt.size() - 3, 3, cache, {2}, logits);
        const int tokens = threads == 1 ? 32 : 64;
        auto start = Clock::now();
        const double cpu = benchsupport::cpuSeconds();
        for (int i = 0; i < tokens; ++i) {
            const int token = 1000 + i;
            decoder.forward(&token, 1, cache, {0}, logits);
        }
        const double perToken = since(start) / tokens;
        const double perTokenCpu = (benchsupport::cpuSeconds() - cpu) / tokens;
        std::printf("[%s] %d threads: decoder %.2f ms per token (%.1f CPU ms; %d tokens after the prompt), "
                    "prefill of %zu prompt tokens %.1f ms\n",
                    label.c_str(), threads, perToken * 1e3, perTokenCpu * 1e3, tokens, prompt.size(), prefill * 1e3);
        // The temperature fallback's five sampled decoders: one after another, and as one batch.
        const int steps = threads == 1 ? 8 : 16;
        std::vector<whisper::KeyValueCache> caches(5, cache);
        start = Clock::now();
        double cpuStart = benchsupport::cpuSeconds();
        for (int i = 0; i < steps; ++i) {
            for (int r = 0; r < 5; ++r) {
                const int token = 3000 + 5 * i + r;
                decoder.forward(&token, 1, caches[static_cast<std::size_t>(r)], {0}, logits);
            }
        }
        const double alone = since(start) / steps;
        const double aloneCpu = (benchsupport::cpuSeconds() - cpuStart) / steps;
        std::vector<whisper::KeyValueCache*> rows;
        for (auto& c : caches) {
            c.length = cache.length;
            rows.push_back(&c);
        }
        start = Clock::now();
        cpuStart = benchsupport::cpuSeconds();
        for (int i = 0; i < steps; ++i) {
            const std::vector<int> next{3000 + 5 * i, 3001 + 5 * i, 3002 + 5 * i, 3003 + 5 * i, 3004 + 5 * i};
            decoder.step(next.data(), rows, logits);
        }
        const double batched = since(start) / steps;
        const double batchedCpu = (benchsupport::cpuSeconds() - cpuStart) / steps;
        std::printf("[%s] %d threads: five sampled decoders, one step: %.2f ms (%.1f CPU ms) one after another, "
                    "%.2f ms (%.1f CPU ms) as one batch\n",
                    label.c_str(), threads, alone * 1e3, aloneCpu * 1e3, batched * 1e3, batchedCpu * 1e3);
        std::fflush(stdout);
    }
}

// A window's temperature fallback at 8 threads: the five sampled decodings of one temperature from
// a prompt with earlier text (which puts the rigged decoder off its transcript, so the samples run
// long), one after another and as one batch, with the same random streams.
void measureFallback(const whisper::Model& model, whisper::Transcriber& transcriber, const std::string& label) {
    const auto& v = model.vocabulary();
    transcriber.prepare(8);
    auto& decoder = transcriber.decoder();
    std::vector<int> prompt{v.startOfPrevious()};
    for (int i = 0; i < 100; ++i) prompt.push_back(2000 + 13 * i);
    for (int t : {v.sot(), v.languageToken(0), v.transcribe()}) prompt.push_back(t);
    auto cache = decoder.emptyCache();
    std::vector<float> logits;
    decoder.forward(prompt.data(), static_cast<int>(prompt.size()), cache, {static_cast<int>(prompt.size()) - 1}, logits);
    whisper::TranscriptionOptions options;
    for (const bool batch : {false, true}) {
        std::vector<std::mt19937> streams;
        for (unsigned j = 0; j < 5; ++j) streams.emplace_back(j);
        std::vector<whisper::Transcriber::Sampler> samplers;
        for (auto& stream : streams) samplers.push_back({0.6f, &stream});
        const auto start = Clock::now();
        const double cpu = benchsupport::cpuSeconds();
        std::size_t tokens = 0;
        if (batch) {
            for (const auto& sequence : transcriber.decodeBatch(cache, logits, samplers, 0, 3000, options)) {
                tokens += sequence.tokens.size();
            }
        } else {
            for (const auto& sampler : samplers) {
                tokens += transcriber.decodeBatch(cache, logits, {sampler}, 0, 3000, options)[0].tokens.size();
            }
        }
        std::printf("[%s] 8 threads: fallback of one window, five sampled decodings (%zu tokens) %s: %.2f s (%.1f CPU s)\n",
                    label.c_str(), tokens, batch ? "as one batch" : "one after another", since(start),
                    benchsupport::cpuSeconds() - cpu);
        std::fflush(stdout);
    }
}

// The decoder alone, on an encoder output of noise (the timings do not depend on its values).
int measureDecoderOnly(const std::filesystem::path& path, const std::string& label, bool fallback) {
    auto model = whisper::Model::load(path);
    whisper::Transcriber transcriber(*model);
    std::vector<float> encoderOutput(static_cast<std::size_t>(kCtx) * kState);
    Noise noise(11);
    for (float& v : encoderOutput) v = noise.normal();
    if (fallback) {
        transcriber.prepare(8);
        transcriber.decoder().setEncoderOutput(encoderOutput);
        measureFallback(*model, transcriber, label);
    } else {
        measureDecoder(*model, transcriber, label, encoderOutput);
    }
    std::printf("[%s] machine load average while measuring: %s\n", label.c_str(), benchsupport::loadAverage().c_str());
    return 0;
}

int measure(const std::filesystem::path& path, const std::string& label) {
    auto start = Clock::now();
    const double loadCpuStart = benchsupport::cpuSeconds();
    auto model = whisper::Model::load(path);
    const double load = since(start);
    const double loadCpu = benchsupport::cpuSeconds() - loadCpuStart;
    const double memoryAfterLoad = benchsupport::peakMemoryGB();
    std::printf("[%s] file %.1f MB, load %.2f s (%.1f CPU s), peak memory after load %.2f GB\n", label.c_str(),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, load, loadCpu, memoryAfterLoad);
    std::fflush(stdout);

    whisper::Transcriber transcriber(*model);
    auto audio = dictation(5.0);
    for (int threads : {8, 2}) {
        transcriber.prepare(threads);
        compute::ThreadPool pool(threads);
        const auto mel = whisper::MelSpectrogram::compute(audio.data(), audio.size(), model->melFilters(), kMels, pool);
        const auto window = mel.window(0);
        double best = 1e9;
        double bestCpu = 0.0;
        for (int run = 0; run < (threads == 8 ? 2 : 1); ++run) {
            start = Clock::now();
            const double cpu = benchsupport::cpuSeconds();
            transcriber.encoder().run(window.data());
            if (since(start) < best) {
                best = since(start);
                bestCpu = benchsupport::cpuSeconds() - cpu;
            }
        }
        start = Clock::now();
        transcriber.decoder().setEncoderOutput(transcriber.encoder().output());
        const double cross = since(start);

        std::printf("[%s] %d threads: encoder %.2f s per 30 s window (%.1f CPU s), cross memory %.3f s\n", label.c_str(),
                    threads, best, bestCpu, cross);
        std::fflush(stdout);
    }
    measureDecoder(*model, transcriber, label, transcriber.encoder().output());

    // A 5 s dictation as the engine sends it (one second of silence appended), language detected.
    audio.resize(audio.size() + 16000, 0.0f);
    whisper::TranscriptionOptions options;
    options.threads = 8;
    start = Clock::now();
    transcriber.run(audio.data(), audio.size(), options);
    const double whole = since(start);
    const auto& t = transcriber.timings();
    std::size_t characters = 0;
    for (const auto& segment : transcriber.segments()) characters += segment.text.size();
    std::printf("[%s] 5 s dictation, auto language, 8 threads: %.2f s in all (mel %.2f s, %d encoder run(s) %.2f s, "
                "%d tokens %.2f s), language %s, %zu segment(s), %zu bytes of text\n",
                label.c_str(), whole, t.melSeconds, t.encoderRuns, t.encoderSeconds, t.decodedTokens, t.decoderSeconds,
                whisper::Vocabulary::languageCodes()[static_cast<std::size_t>(transcriber.languageId())].data(),
                transcriber.segments().size(), characters);
    std::printf("[%s] peak memory %.2f GB\n", label.c_str(), benchsupport::peakMemoryGB());
    std::printf("[%s] machine load average while measuring: %s\n", label.c_str(), benchsupport::loadAverage().c_str());
    return 0;
}

// The encoder alone: its time per window at 8 and 2 threads (best of `runs` each), and whether
// its output is the same at 1, 2 and 8 threads.
int measureEncoder(const std::filesystem::path& path, const std::string& label, int runs) {
    auto model = whisper::Model::load(path);
    whisper::Transcriber transcriber(*model);
    const auto audio = dictation(5.0);
    compute::ThreadPool melPool(2);
    const auto mel = whisper::MelSpectrogram::compute(audio.data(), audio.size(), model->melFilters(), kMels, melPool);
    const auto window = mel.window(0);
    std::map<int, std::vector<float>> outputs;
    for (int threads : {8, 2, 1}) {
        transcriber.prepare(threads);
        double best = 1e9, bestCpu = 0.0;
        for (int run = 0; run < (threads == 1 ? 1 : runs); ++run) {
            const auto start = Clock::now();
            const double cpu = benchsupport::cpuSeconds();
            transcriber.encoder().run(window.data());
            if (since(start) < best) {
                best = since(start);
                bestCpu = benchsupport::cpuSeconds() - cpu;
            }
        }
        outputs[threads] = transcriber.encoder().output();
        if (threads != 1) {
            std::printf("[%s] %d threads: encoder %.2f s per 30 s window (%.1f CPU s)\n", label.c_str(), threads, best, bestCpu);
            std::fflush(stdout);
        }
    }
    for (int threads : {2, 8}) {
        std::size_t differing = 0;
        for (std::size_t i = 0; i < outputs[1].size(); ++i) differing += outputs[threads][i] != outputs[1][i] ? 1 : 0;
        std::printf("[%s] encoder output at %d threads against 1 thread: %zu of %zu values differ (first value %.6f against %.6f)\n",
                    label.c_str(), threads, differing, outputs[1].size(), outputs[threads][0], outputs[1][0]);
    }
    std::printf("[%s] machine load average while measuring: %s\n", label.c_str(), benchsupport::loadAverage().c_str());
    return 0;
}

// Runs this program again with `arguments` (no shell involved) and waits for it; `fp32` forces
// the fp32 product path in the child.
int runChild(const std::vector<std::string>& arguments, bool fp32) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "MURMLY_COMPUTE_FP32=", 20) != 0 && std::strncmp(*e, "MURMLY_COMPUTE_REDUCED_EVERY_MODEL=", 35) != 0) {
            variables.emplace_back(*e);
        }
    }
    variables.emplace_back(fp32 ? "MURMLY_COMPUTE_FP32=1" : "MURMLY_COMPUTE_REDUCED_EVERY_MODEL=1");
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::perror("whisper_bench: posix_spawn");
        return 1;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
        return 1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> types{"f16", "q5_0"};
    bool decoderOnly = false;
    bool fallbackOnly = false;
    std::filesystem::path dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--measure" && i + 2 < argc) {
            return measure(argv[i + 1], argv[i + 2]);
        }
        if (arg == "--measure-encoder" && i + 2 < argc) {
            return measureEncoder(argv[i + 1], argv[i + 2], 3);
        }
        if ((arg == "--measure-decoder" || arg == "--measure-fallback") && i + 2 < argc) {
            return measureDecoderOnly(argv[i + 1], argv[i + 2], arg == "--measure-fallback");
        }
        if (arg == "--fallback") {
            fallbackOnly = true;
            continue;
        }
        if (arg == "--decoder") {
            decoderOnly = true;
            continue;
        }
        if (arg == "--types" && i + 1 < argc) {
            types.clear();
            std::stringstream list(argv[++i]);
            for (std::string t; std::getline(list, t, ',');) types.push_back(t);
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--help") {
            std::printf("usage: whisper_bench [--types f16,q5_0,q8_0] [--dir DIR] [--decoder | --fallback] [--help]\n");
            return 0;
 } else {
            std::fprintf(stderr, "usage: whisper_bench [--types f16,q5_0,q8_0] [--dir DIR] [--decoder | --fallback] [--help]\n");
            return 1;
 }
    }
    const bool ownDir = dir.empty();
    if (ownDir) {
        dir = std::filesystem::temp_directory_path() / ("whisper-bench-" + std::to_string(::getpid()));
    }
    std::filesystem::create_directories(dir);
    int status = 0;
    for (const auto& type : types) {
        const GgmlType t = type == "f16" ? GgmlType::F16 : type == "q8_0" ? GgmlType::Q8_0 : type == "q5_0" ? GgmlType::Q5_0 : GgmlType::F32;
        const auto path = dir / ("large-v3-turbo-shaped-" + type + ".bin");
        if (!std::filesystem::exists(path)) {
            const auto start = Clock::now();
            writeModel(path, t);
            std::printf("[%s] wrote %s in %.1f s\n", type.c_str(), path.c_str(), since(start));
            std::fflush(stdout);
        }
        // A child process per model and path, so that the peak memory is that run's alone.
        // Half-float weights take the BF16 path, symmetric blocks (q8_0, q5_0, q4_0) the int8 one.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string mode = fallbackOnly ? "--measure-fallback" : decoderOnly ? "--measure-decoder" : "--measure";
        status |= runChild({self, mode, path.string(), type + " fp32 path"}, true);
        if (compute::reducedPrecisionAvailable()) {
            const bool int8 = whisper::Int8Weights::packs(t);
            if (!int8 || whisper::Int8Weights::available()) {
                status |= runChild({self, mode, path.string(), type + (int8 ? " int8 path" : " bf16 path")}, false);
            }
        } else if (compute::Int8Product::available()) {
            // Without BF16 units half floats, and blocks without AVX-512 VNNI, are quantised per
            // output channel at load.
            status |= runChild({self, "--measure", path.string(), type + " int8 path"}, false);
        }
    }
    if (ownDir) {
        std::filesystem::remove_all(dir);
    }
    return status == 0 ? 0 : 1;
}
