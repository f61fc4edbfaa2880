// Matrix products of the shapes the speech models run, on the process-wide pool: products with
// prepared weights (linear layers; Parakeet's encoder at 188 frames, Whisper's at 1500,
// Sortformer's at 242 and 390, and a few rows at a time as streaming and decoding run them) and products
// of two activations batched over heads (attention's queries by keys and scores by values).
// One row times prepared weights (a one-token step's layers) is given in GB/s of weights read,
// and the rows of Sortformer's layers on one thread (one chunk of a parallel product) in GFLOP/s.
// Prints GFLOP/s per shape for the fp32 and the BF16 path at 8 and 2 threads (one child process
// each, confined to that many processors): the best time with the weights in cache, and for
// linear layers of many rows also the median time with weights read from memory ("cold", as a
// model whose layers together outgrow the cache runs them).
//
//   compute_bench [--seconds S] [--only TEXT]   time spent per shape, 0.3 s by default; only the
//                                               shapes whose name holds TEXT

#include "bench/support/BenchClock.hpp"
#include "bench/support/ComputeVariants.hpp"
#include "Platform/Compute/BatchedProduct.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

using benchsupport::Clock;
using benchsupport::seconds;

namespace {

std::vector<float> randomValues(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values) v = value(random);
    return values;
}

// Best time of one call, over repetitions filling about `budget` seconds.
double bestSeconds(const std::function<void()>& run, double budget) {
    run();
    double best = 1e9;
    const auto start = Clock::now();
    int done = 0;
    while (done < 3 || (seconds(start) < budget && done < 2000)) {
        const auto t = Clock::now();
        run();
        best = std::min(best, seconds(t));
        ++done;
    }
    return best;
}

// Median time of one call: weights read from memory vary more than hot ones.
double medianSeconds(const std::function<void()>& run, double budget) {
    run();
    std::vector<double> times;
    const auto start = Clock::now();
    while (times.size() < 5 || (seconds(start) < budget && times.size() < 4000)) {
        const auto t = Clock::now();
        run();
        times.push_back(seconds(t));
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

void report(const std::string& name, double flops, double best) {
    std::printf("  %-44s %9.3f ms %8.1f GFLOP/s\n", name.c_str(), best * 1e3, flops / best / 1e9);
    std::fflush(stdout);
}

}  // namespace

const char* const kUsage =
    "usage: compute_bench [--seconds S] [--only TEXT]\n"
    "  --seconds S  time spent per shape (0.3 s by default)\n"
    "  --only TEXT  only the shapes whose name holds TEXT\n";

int main(int argc, char** argv) {
    bool sideBySide = false;
    if (const int status = benchsupport::computeVariants(argc, argv, sideBySide, kUsage); sideBySide) {
        return status;
    }
    double budget = 0.3;
    std::string only;
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        if (arg == "--seconds" && k + 1 < argc) budget = std::stod(argv[++k]);
        else if (arg == "--only" && k + 1 < argc) only = argv[++k];
        else {
            std::cerr << benchsupport::usageWithVariants(kUsage);
            return 2;
        }
    }
    compute::ThreadPool& pool = compute::ThreadPool::shared();
    const bool reduced = compute::reducedPrecisionProducts();
    std::printf("%s products, %d threads\n", reduced ? "BF16" : "fp32", pool.threads());

    struct Linear {
        const char* model;
        std::int64_t m, k, n;
    };
    const Linear linears[] = {
        {"parakeet ff1", 188, 1024, 4096}, {"parakeet ff2", 188, 4096, 1024}, {"parakeet proj", 188, 1024, 1024},
        {"whisper qkv", 1500, 1280, 1280}, {"whisper ff1", 1500, 1280, 5120}, {"whisper ff2", 1500, 5120, 1280},
        {"sortformer ff1", 242, 512, 2048}, {"sortformer ff2", 242, 2048, 512}, {"sortformer proj", 242, 512, 512},
        {"sortformer low ff1", 390, 512, 2048}, {"sortformer low ff2", 390, 2048, 512}, {"sortformer low proj", 390, 512, 512},
        {"sortformer low transformer", 390, 192, 192}, {"sortformer low transformer ff2", 390, 768, 192},
        {"rows", 1, 1024, 4096}, {"rows", 2, 1024, 4096}, {"rows", 4, 1024, 4096},
        {"rows", 8, 1024, 4096}, {"rows", 16, 1024, 4096}, {"rows", 16, 640, 2560},
    };
    std::printf("linear (x [m, k] times prepared weights [k, n], bias added as beta = 1):\n");
    for (const Linear& l : linears) {
        if (std::string(l.model).find(only) == std::string::npos) continue;
        const auto w = randomValues(static_cast<std::size_t>(l.k * l.n), 1);
        const auto x = randomValues(static_cast<std::size_t>(l.m * l.k), 2);
        std::vector<float> y(static_cast<std::size_t>(l.m * l.n));
        const auto prepared = compute::PreparedWeights::prepare(w.data(), compute::PreparedWeights::Source::fp32, true, l.k,
                                                                l.n, l.k, reduced);
        const double flops = 2.0 * l.m * l.n * l.k;
        const std::string shape = std::to_string(l.m) + "x" + std::to_string(l.k) + "x" + std::to_string(l.n);
        report(std::string(l.model) + " " + shape, flops, bestSeconds([&] {
                   prepared.multiply(pool, false, l.m, 1.0f, x.data(), l.k, 0.0f, y.data(), l.n);
               }, budget));
        report(std::string(l.model) + " " + shape + " +C", flops, bestSeconds([&] {
                   prepared.multiply(pool, false, l.m, 1.0f, x.data(), l.k, 1.0f, y.data(), l.n);
               }, budget));
        // A model's layers each have their own weights, read from memory once per window: copies
        // taken in turn, together larger than the last-level cache, show the product as a model runs it.
        const std::size_t copies = std::clamp<std::size_t>(
            static_cast<std::size_t>((96 << 20) / std::max<std::size_t>(prepared.bytes(), 1)), 1, 64);
        if (copies > 1 && l.m > 16) {
            std::vector<compute::PreparedWeights> cold;
            for (std::size_t c = 0; c < copies; ++c) {
                cold.push_back(compute::PreparedWeights::prepare(w.data(), compute::PreparedWeights::Source::fp32, true, l.k,
                                                                 l.n, l.k, reduced));
            }
            std::size_t next = 0;
            report(std::string(l.model) + " " + shape + " cold", flops, medianSeconds([&] {
                       cold[next++ % copies].multiply(pool, false, l.m, 1.0f, x.data(), l.k, 0.0f, y.data(), l.n);
                   }, budget));
        }
    }

    // Rows of NaN, as one frame's NaN spreads through an encoder's attention to every row, and rows
    // with outlier channels (two values of ±60 among values within ±1, as a layer norm's output
    // can have in every row): the product of prepared weights on the process's path (int8 without
    // BF16 units) with ordinary rows, with every row NaN, which should cost no more, and with
    // every row holding outliers, which int8 splits: the two values multiplied in float, the rest
    // in int8.
    const bool nanRows = std::string("nan rows").find(only) != std::string::npos;
    const bool outlierRows = std::string("outlier rows").find(only) != std::string::npos;
    if (nanRows || outlierRows) {
        const std::int64_t m = 188, k = 1024, n = 4096;
        const auto w = randomValues(static_cast<std::size_t>(k * n), 1);
        const auto x = randomValues(static_cast<std::size_t>(m * k), 2);
        const std::vector<float> nan(x.size(), std::numeric_limits<float>::quiet_NaN());
        std::vector<float> outliers = x;
        for (std::int64_t i = 0; i < m; ++i) {
            outliers[static_cast<std::size_t>(i * k + 11)] = 60.0f;
            outliers[static_cast<std::size_t>(i * k + 700)] = -60.0f;
        }
        std::vector<float> y(static_cast<std::size_t>(m * n));
        const auto prepared = compute::PreparedWeights::prepare(w.data(), compute::PreparedWeights::Source::fp32, true, k, n, k,
                                                                compute::reducedPrecisionPrepared());
        const char* path = prepared.path() == compute::PreparedWeights::Path::int8   ? "int8"
                           : prepared.path() == compute::PreparedWeights::Path::bf16 ? "BF16"
                                                                                     : "fp32";
        std::printf("rows of NaN or with outlier channels (x [m, k] times prepared weights [k, n], %s):\n", path);
        struct Rows {
            const char* name;
            const std::vector<float>* values;
            bool run;
        };
        for (const Rows& rows : {Rows{"nan rows ordinary 188x1024x4096", &x, nanRows},
                                 Rows{"nan rows every row NaN 188x1024x4096", &nan, nanRows},
                                 Rows{"outlier rows ordinary 188x1024x4096", &x, outlierRows && !nanRows},
                                 Rows{"outlier rows every row two channels ±60 188x1024x4096", &outliers, outlierRows}}) {
            if (!rows.run) continue;
            report(rows.name, 2.0 * m * n * k, bestSeconds([&] {
                       prepared.multiply(pool, false, m, 1.0f, rows.values->data(), k, 0.0f, y.data(), n);
                   }, budget));
        }
    }

    // One chunk of a parallel product as a single thread runs it (activations converted, one
    // oneDNN call): what the pool's threads can reach at best. Sortformer's layers at a window's
    // 390 rows split into 8 or 16 chunks of rows (49 or 25 each) or into halves and quarters.
    std::printf("one thread, rows of Sortformer's layers (x [m, k] times prepared weights [k, n]):\n");
    compute::ThreadPool single(1);
    for (const auto& [k, n] : {std::pair<std::int64_t, std::int64_t>{512, 2048}, {2048, 512}, {512, 1536}, {512, 512}}) {
        if (std::string("sortformer one thread").find(only) == std::string::npos) continue;
        const auto w = randomValues(static_cast<std::size_t>(k * n), 1);
        const auto x = randomValues(static_cast<std::size_t>(390 * k), 2);
        std::vector<float> y(static_cast<std::size_t>(390 * n));
        const auto prepared = compute::PreparedWeights::prepare(w.data(), compute::PreparedWeights::Source::fp32, true, k, n, k, reduced);
        for (const std::int64_t m : {25, 49, 98, 195, 390}) {
            report("sortformer one thread " + std::to_string(m) + "x" + std::to_string(k) + "x" + std::to_string(n), 2.0 * m * n * k,
                   bestSeconds([&] { prepared.multiply(single, false, m, 1.0f, x.data(), k, 0.0f, y.data(), n); }, budget));
        }
    }

    struct Attention {
        const char* model;
        std::int64_t heads, length, dim;
    };
    const Attention attentions[] = {
        {"parakeet", 8, 188, 128}, {"sortformer", 8, 242, 64}, {"sortformer low", 8, 390, 64}, {"whisper", 20, 1500, 64},
        {"streaming", 8, 32, 128}, {"short", 8, 16, 64},
    };
    std::printf("attention (heads x [L, E]): Q·Kᵀ scaled, then scores [L, L] · V:\n");
    for (const Attention& at : attentions) {
        if (std::string(at.model).find(only) == std::string::npos) continue;
        const std::int64_t h = at.heads, l = at.length, e = at.dim;
        const auto q = randomValues(static_cast<std::size_t>(h * l * e), 3);
        const auto kv = randomValues(static_cast<std::size_t>(h * l * e), 4);
        std::vector<float> scores(static_cast<std::size_t>(h * l * l));
        std::vector<float> out(static_cast<std::size_t>(h * l * e));
        const double flops = 2.0 * h * l * l * e;
        const std::string shape = std::to_string(h) + "x" + std::to_string(l) + "x" + std::to_string(e);
        report(std::string(at.model) + " Q·Kᵀ " + shape, flops, bestSeconds([&] {
                   compute::batchedProduct(pool, h, l, l, e, 0.125f, {q.data(), e, l * e, false}, {kv.data(), e, l * e, true},
                                           0.0f, scores.data(), l, l * l, reduced);
               }, budget));
        report(std::string(at.model) + " scores·V " + shape, flops, bestSeconds([&] {
                   compute::batchedProduct(pool, h, l, e, l, 1.0f, {scores.data(), l, l * l, false},
                                           {kv.data(), e, l * e, false}, 0.0f, out.data(), e, l * e, reduced);
               }, budget));
    }
    // One row times prepared weights, as a one-token step runs its layers: the weights stream from
    // memory once per call, so the figure that counts is bytes of weights per second.
    struct Row {
        const char* model;
        std::int64_t k, n;
    };
    const Row rowShapes[] = {{"one row tts proj", 1024, 1024}, {"one row tts ff1", 1024, 4096}, {"one row tts ff2", 4096, 1024},
                             {"one row flow decoder", 512, 512}};
    std::printf("one row (x [1, k] times prepared weights [k, n]; GB/s of weights read):\n");
    for (const Row& r : rowShapes) {
        if (std::string(r.model).find(only) == std::string::npos) continue;
        const auto w = randomValues(static_cast<std::size_t>(r.k * r.n), 1);
        const auto x = randomValues(static_cast<std::size_t>(r.k), 2);
        std::vector<float> y(static_cast<std::size_t>(r.n));
        // Cached: one matrix over and over. From memory: copies of 1 GB in all taken in turn, so
        // each call finds its weights out of cache, as a model's layers do (with 256 MB this
        // machine still served part of them from a cache: twice the rate the models see).
        std::vector<compute::PreparedWeights> copies;
        do {
            copies.push_back(compute::PreparedWeights::prepare(w.data(), compute::PreparedWeights::Source::fp32, true, r.k, r.n,
                                                               r.k, reduced));
        } while (static_cast<double>(copies.size() * copies[0].bytes()) < 1024e6);
        const double bytes = static_cast<double>(copies[0].bytes());
        const std::string name = std::string(r.model) + " " + std::to_string(r.k) + "x" + std::to_string(r.n);
        const double cached = bestSeconds([&] { copies[0].multiply(pool, false, 1, 1.0f, x.data(), r.k, 0.0f, y.data(), r.n); }, budget);
        const double streamed = bestSeconds([&] {
                                    for (const auto& c : copies) c.multiply(pool, false, 1, 1.0f, x.data(), r.k, 0.0f, y.data(), r.n);
                                }, budget) / static_cast<double>(copies.size());
        std::printf("  %-44s %9.3f ms %8.1f GB/s cached, %9.3f ms %8.1f GB/s from memory\n", name.c_str(), cached * 1e3,
                    bytes / cached / 1e9, streamed * 1e3, bytes / streamed / 1e9);
        std::fflush(stdout);
    }
    return 0;
}
