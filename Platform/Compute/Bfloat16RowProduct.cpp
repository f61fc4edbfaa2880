#include "Platform/Compute/Bfloat16RowProduct.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define COMPUTE_ROW_VECTOR 1
#endif

namespace compute {

namespace {

constexpr std::int64_t kBlockColumns = 64;
// Bytes of one pair of k rows of a block: 64 columns of two BF16 values.
constexpr std::int64_t kPairBytes = kBlockColumns * 2 * 2;
// Pairs of k rows per task: 64 KB of weights, long enough to stream, short enough that a layer of
// width 1024 gives every thread several tasks. Fixed, so the partial sums and the order they are
// added in depend on the shape only, never on the number of threads.
constexpr std::int64_t kSpanPairs = 256;
// Products of fewer weight bytes run on the calling thread: handing them out costs more than
// they take.
constexpr std::int64_t kInlineBytes = 256 << 10;

// The sums of one span: out[j] = sum over its pairs p of x[2p] w[2p][j] + x[2p + 1] w[2p + 1][j]
// for the block's 64 columns.
void spanSumsPortable(const char* w, const std::uint16_t* x, std::int64_t pairs, float* out) {
    const auto* values = reinterpret_cast<const std::uint16_t*>(w);
    std::fill(out, out + kBlockColumns, 0.0f);
    for (std::int64_t p = 0; p < pairs; ++p) {
        const float x0 = bfloat16ToFloat(x[2 * p]);
        const float x1 = bfloat16ToFloat(x[2 * p + 1]);
        const std::uint16_t* row = values + p * kBlockColumns * 2;
        for (std::int64_t j = 0; j < kBlockColumns; ++j) {
            out[j] += x0 * bfloat16ToFloat(row[2 * j]) + x1 * bfloat16ToFloat(row[2 * j + 1]);
        }
    }
}

#ifdef COMPUTE_ROW_VECTOR
bool hasRowUnits() {
    return Cpu::features().avx512Bf16();
}

__attribute__((target("avx512f,avx512bf16"))) inline __m512bh pairOf(const std::uint16_t* x) {
    std::uint32_t both;
    std::memcpy(&both, x, sizeof both);
    return (__m512bh)_mm512_set1_epi32(static_cast<int>(both));
}

// Two pairs per step into two sets of four accumulators, so eight dot products are in flight.
__attribute__((target("avx512f,avx512bf16"))) void spanSums512(const char* w, const std::uint16_t* x, std::int64_t pairs,
                                                               float* out) {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps(), b2 = _mm512_setzero_ps(), b3 = _mm512_setzero_ps();
    std::int64_t p = 0;
    for (; p + 2 <= pairs; p += 2, w += 2 * kPairBytes) {
        const __m512bh x0 = pairOf(x + 2 * p);
        const __m512bh x1 = pairOf(x + 2 * p + 2);
        a0 = _mm512_dpbf16_ps(a0, x0, (__m512bh)_mm512_loadu_si512(w));
        a1 = _mm512_dpbf16_ps(a1, x0, (__m512bh)_mm512_loadu_si512(w + 64));
        a2 = _mm512_dpbf16_ps(a2, x0, (__m512bh)_mm512_loadu_si512(w + 128));
        a3 = _mm512_dpbf16_ps(a3, x0, (__m512bh)_mm512_loadu_si512(w + 192));
        b0 = _mm512_dpbf16_ps(b0, x1, (__m512bh)_mm512_loadu_si512(w + 256));
        b1 = _mm512_dpbf16_ps(b1, x1, (__m512bh)_mm512_loadu_si512(w + 320));
        b2 = _mm512_dpbf16_ps(b2, x1, (__m512bh)_mm512_loadu_si512(w + 384));
        b3 = _mm512_dpbf16_ps(b3, x1, (__m512bh)_mm512_loadu_si512(w + 448));
    }
    if (p < pairs) {
        const __m512bh x0 = pairOf(x + 2 * p);
        a0 = _mm512_dpbf16_ps(a0, x0, (__m512bh)_mm512_loadu_si512(w));
        a1 = _mm512_dpbf16_ps(a1, x0, (__m512bh)_mm512_loadu_si512(w + 64));
        a2 = _mm512_dpbf16_ps(a2, x0, (__m512bh)_mm512_loadu_si512(w + 128));
        a3 = _mm512_dpbf16_ps(a3, x0, (__m512bh)_mm512_loadu_si512(w + 192));
    }
    _mm512_storeu_ps(out, _mm512_add_ps(a0, b0));
    _mm512_storeu_ps(out + 16, _mm512_add_ps(a1, b1));
    _mm512_storeu_ps(out + 32, _mm512_add_ps(a2, b2));
    _mm512_storeu_ps(out + 48, _mm512_add_ps(a3, b3));
}
#endif

void spanSums(const char* w, const std::uint16_t* x, std::int64_t pairs, float* out) {
#ifdef COMPUTE_ROW_VECTOR
    if (hasRowUnits()) {
        spanSums512(w, x, pairs, out);
        return;
    }
#endif
    spanSumsPortable(w, x, pairs, out);
}

// What a calling thread keeps between its products: x as BF16 pairs, the spans' partial sums and
// a count of finished spans per block.
struct RowScratch {
    std::vector<std::uint16_t> x;
    std::vector<float> partial;
    std::unique_ptr<std::atomic<std::int64_t>[]> finished;
    std::size_t finishedSize = 0;
};

RowScratch& rowScratch() {
    thread_local RowScratch instance;
    return instance;
}

std::uint16_t* pairsFor(std::int64_t k) {
    auto& x = rowScratch().x;
    const auto size = static_cast<std::size_t>((k + 1) / 2 * 2);
    if (x.size() < size) x.resize(size);
    x[size - 1] = 0;  // the pad of an odd k meets zero weights
    return x.data();
}

}  // namespace

bool Bfloat16RowProduct::available() {
#ifdef COMPUTE_ROW_VECTOR
    return hasRowUnits();
#else
    return false;
#endif
}

void Bfloat16RowProduct::run(ThreadPool& pool, const float* x, std::int64_t xStride, const void* packed, float* y,
                             const float* bias, const Finish* finish) const {
    if (n <= 0) return;
    std::uint16_t* pairs = pairsFor(k);
    if (xStride == 1) {
        convertToBfloat16(x, pairs, static_cast<std::size_t>(k));
    } else {
        for (std::int64_t i = 0; i < k; ++i) pairs[i] = floatToBfloat16(x[i * xStride]);
    }
    runPairs(pool, pairs, packed, y, bias, finish);
}

void Bfloat16RowProduct::run(ThreadPool& pool, const std::uint16_t* x, const void* packed, float* y, const float* bias,
                             const Finish* finish) const {
    if (n <= 0) return;
    std::uint16_t* pairs = pairsFor(k);
    std::copy(x, x + k, pairs);
    runPairs(pool, pairs, packed, y, bias, finish);
}

void Bfloat16RowProduct::runPairs(ThreadPool& pool, const std::uint16_t* pairs, const void* packed, float* y,
                                  const float* bias, const Finish* finish) const {
    const std::int64_t pairCount = (k + 1) / 2;
    const std::int64_t blocks = (n + kBlockColumns - 1) / kBlockColumns;
    const std::int64_t spans = std::max<std::int64_t>(1, (pairCount + kSpanPairs - 1) / kSpanPairs);
    const auto* weights = static_cast<const char*>(packed);
    RowScratch& s = rowScratch();
    float* partial = nullptr;
    std::atomic<std::int64_t>* finished = nullptr;
    if (spans > 1) {
        const auto partialSize = static_cast<std::size_t>(blocks * spans * kBlockColumns);
        if (s.partial.size() < partialSize) s.partial.resize(partialSize);
        if (s.finishedSize < static_cast<std::size_t>(blocks)) {
            s.finished = std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(blocks));
            s.finishedSize = static_cast<std::size_t>(blocks);
        }
        for (std::int64_t b = 0; b < blocks; ++b) s.finished[b].store(0, std::memory_order_relaxed);
        partial = s.partial.data();
        finished = s.finished.get();
    }
    // Block b's sums, scaled and added into y.
    auto complete = [&](std::int64_t b, const float* sums) {
        const std::int64_t first = b * kBlockColumns;
        const std::int64_t columns = std::min(kBlockColumns, n - first);
        float* out = y + first;
        for (std::int64_t j = 0; j < columns; ++j) {
            float v = alpha * sums[j];
            if (beta != 0.0f) v += beta * out[j];
            if (bias != nullptr) v += bias[first + j];
            out[j] = v;
        }
        if (finish != nullptr && *finish) (*finish)(out, 1, columns, columns);
    };
    // Task t: span t % spans of block t / spans, so a thread's run of tasks reads one stretch of
    // the packed weights from start to end.
    auto task = [&](std::int64_t t) {
        const std::int64_t b = t / spans;
        const std::int64_t span = t % spans;
        const std::int64_t firstPair = span * kSpanPairs;
        const std::int64_t count = std::min(kSpanPairs, pairCount - firstPair);
        const char* w = weights + static_cast<std::size_t>(b) * blockBytes + firstPair * kPairBytes;
        if (spans == 1) {
            alignas(64) float sums[kBlockColumns];
            spanSums(w, pairs + 2 * firstPair, count, sums);
            complete(b, sums);
            return;
        }
        float* mine = partial + (b * spans + span) * kBlockColumns;
        spanSums(w, pairs + 2 * firstPair, count, mine);
        // The last span of a block to finish adds the block's partial sums up, in span order.
        if (finished[b].fetch_add(1, std::memory_order_acq_rel) + 1 == spans) {
            const float* block = partial + b * spans * kBlockColumns;
            alignas(64) float sums[kBlockColumns];
            std::copy(block, block + kBlockColumns, sums);
            for (std::int64_t other = 1; other < spans; ++other) {
                for (std::int64_t j = 0; j < kBlockColumns; ++j) sums[j] += block[other * kBlockColumns + j];
            }
            complete(b, sums);
        }
    };
    const std::int64_t tasks = blocks * spans;
    const double bytes = static_cast<double>(blocks) * static_cast<double>(blockBytes);
    if (pool.threads() == 1 || tasks == 1 || bytes < static_cast<double>(kInlineBytes)) {
        for (std::int64_t t = 0; t < tasks; ++t) task(t);
        return;
    }
    pool.parallelFor(tasks, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) task(static_cast<std::int64_t>(t));
    });
}

}  // namespace compute
