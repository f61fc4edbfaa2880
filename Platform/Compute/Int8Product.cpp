#include "Platform/Compute/Int8Product.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/Cpu.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define COMPUTE_INT8_VECTOR 1
#endif

namespace compute {

namespace {

constexpr std::int64_t kColumns = Int8Product::kBlockColumns;
// Bytes of one group of a block: 64 columns of 4 depths.
constexpr std::int64_t kGroupBytes = kColumns * 4;
// Columns per micro-kernel call: two registers of eight int32 sums.
constexpr std::int64_t kTileColumns = 16;
// Rows per micro-kernel call: 4 rows x 2 registers of sums, the two weight registers and the
// broadcast row fit the 16 AVX registers.
constexpr int kTileRows = 4;
// Rows whose range lies outside these bounds are not quantised (multiplyRow computes them): a
// wider range overflows the products of the row's and the column's scales, a narrower one makes
// the row's scale subnormal and its inverse infinite.
constexpr float kLargestRange = 0x1p100f;
constexpr float kSmallestRange = 0x1p-100f;

// What quantizeRow needs to know of a row before quantising it: its range (holding 0), whether
// it is finite, how many of its values are not zero, and its sum of squares in double, added in
// kLanes lanes (depth p in lane p % kLanes) and those in one order, so that every path has the
// same sum to the bit (each square of a float is exact in double).
struct RowFacts {
    static constexpr int kLanes = 8;
    float low = 0.0f, high = 0.0f;
    bool finite = true;
    std::int64_t nonzero = 0;
    double squares = 0.0;

    static double total(const double* lanes) {
        return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    }
};

// Groups of four depths whose int32 sums are exact (at most 127 x 127 x 4 each).
constexpr std::int64_t kSpanGroups = Int8Product::kSpanDepth / 4;
static_assert(std::int64_t{127} * 127 * Int8Product::kSpanDepth <= std::numeric_limits<std::int32_t>::max());
static_assert(std::int64_t{127} * Int8Product::kLargestDepth <= std::numeric_limits<std::int32_t>::max());

std::int64_t groupsOf(std::int64_t k) { return (k + 3) / 4; }

const float* columnScales(const std::uint8_t* block, std::int64_t k) {
    return reinterpret_cast<const float*>(block + groupsOf(k) * kGroupBytes);
}

const std::int32_t* columnSums(const std::uint8_t* block, std::int64_t k) {
    return reinterpret_cast<const std::int32_t*>(block + groupsOf(k) * kGroupBytes + kColumns * sizeof(float));
}

// C's rows from the tile's exact sums: (sum - zero_i * colsum_j) * (scale_i * scale_j) * alpha, then
// the bias or beta * C added. The same operations, in the same order, on every path. Sums are
// int32, or int64 where they were added over several spans of depth.
template <class Sum>
void finishRow(const Sum* sums, std::int32_t zero, float rowScale, const float* scales, const std::int32_t* colsums,
               std::int64_t columns, float alpha, float beta, const float* bias, float* c) {
    for (std::int64_t j = 0; j < columns; ++j) {
        const float exact = static_cast<float>(sums[j] - Sum{zero} * colsums[j]);
        float v = exact * (rowScale * scales[j]) * alpha;
        if (bias != nullptr) {
            v += bias[j];
        } else if (beta != 0.0f) {
            v += beta * c[j];
        }
        c[j] = v;
    }
}

// One tile of `rows` (<= kTileRows) rows by `width` (<= kTileColumns) columns of exact sums,
// `w` pointing at the tile's first column in group 0 of its block.
void tileSumsPortable(const std::uint8_t* w, std::int64_t groups, const std::uint8_t* q, std::int64_t ldq, int rows,
                      std::int64_t width, std::int32_t sums[kTileRows][kTileColumns]) {
    for (int r = 0; r < rows; ++r) {
        for (std::int64_t j = 0; j < kTileColumns; ++j) sums[r][j] = 0;
    }
    for (std::int64_t g = 0; g < groups; ++g) {
        const auto* weights = reinterpret_cast<const std::int8_t*>(w + g * kGroupBytes);
        for (int r = 0; r < rows; ++r) {
            const std::uint8_t* a = q + r * ldq + g * 4;
            for (std::int64_t j = 0; j < width; ++j) {
                const std::int8_t* four = weights + j * 4;
                sums[r][j] += a[0] * four[0] + a[1] * four[1] + a[2] * four[2] + a[3] * four[3];
            }
        }
    }
}

#ifdef COMPUTE_INT8_VECTOR

__attribute__((target("avx2"))) inline __m256i broadcastFour(const std::uint8_t* a) {
    std::int32_t four;
    std::memcpy(&four, a, sizeof four);
    return _mm256_set1_epi32(four);
}

// One row's step of the AVX2 tile: pairs of 7-bit by 8-bit products (at most 2 x 127 x 127,
// within 16 bits), then pairs of those summed to 32 bits.
__attribute__((target("avx2"))) inline void rowStepAvx2(__m256i a, __m256i w0, __m256i w1, __m256i ones, __m256i& c0,
                                                        __m256i& c1) {
    c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(_mm256_maddubs_epi16(a, w0), ones));
    c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(_mm256_maddubs_epi16(a, w1), ones));
}

// The accumulators are named variables rather than an array: with an array the compiler keeps
// one of them in memory and copies the others every step, which costs about a sixth of the
// kernel's speed.
template <int R>
__attribute__((target("avx2"))) void tileSumsAvx2(const std::uint8_t* w, std::int64_t groups, const std::uint8_t* q,
                                                  std::int64_t ldq, std::int32_t sums[kTileRows][kTileColumns]) {
    static_assert(R >= 1 && R <= 4 && kTileRows == 4);
    __m256i c00 = _mm256_setzero_si256(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
    const __m256i ones = _mm256_set1_epi16(1);
    const std::uint8_t* q0 = q;
    const std::uint8_t* q1 = q + ldq;
    const std::uint8_t* q2 = q + 2 * ldq;
    const std::uint8_t* q3 = q + 3 * ldq;
    for (std::int64_t g = 0; g < groups; ++g, w += kGroupBytes) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
        rowStepAvx2(broadcastFour(q0 + g * 4), w0, w1, ones, c00, c01);
        if constexpr (R > 1) rowStepAvx2(broadcastFour(q1 + g * 4), w0, w1, ones, c10, c11);
        if constexpr (R > 2) rowStepAvx2(broadcastFour(q2 + g * 4), w0, w1, ones, c20, c21);
        if constexpr (R > 3) rowStepAvx2(broadcastFour(q3 + g * 4), w0, w1, ones, c30, c31);
    }
    const __m256i rows[kTileRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[r]), rows[r][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[r] + 8), rows[r][1]);
    }
}

template <int R>
__attribute__((target("avx2,avxvnni"))) void tileSumsVnni(const std::uint8_t* w, std::int64_t groups, const std::uint8_t* q,
                                                          std::int64_t ldq, std::int32_t sums[kTileRows][kTileColumns]) {
    __m256i acc[R][2];
    for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
    for (std::int64_t g = 0; g < groups; ++g, w += kGroupBytes) {
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 32));
        for (int r = 0; r < R; ++r) {
            const __m256i a = broadcastFour(q + r * ldq + g * 4);
            acc[r][0] = _mm256_dpbusd_avx_epi32(acc[r][0], a, w0);
            acc[r][1] = _mm256_dpbusd_avx_epi32(acc[r][1], a, w1);
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[r]), acc[r][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums[r] + 8), acc[r][1]);
    }
}

// finishRow eight columns at a time: the same operations in the same order, so the same values
// to the bit (no fused multiply-add: the target has none).
__attribute__((target("avx2"))) void finishRowAvx2(const std::int32_t* sums, std::int32_t zero, float rowScale,
                                                   const float* scales, const std::int32_t* colsums, std::int64_t columns,
                                                   float alpha, float beta, const float* bias, float* c) {
    const __m256i z = _mm256_set1_epi32(zero);
    const __m256 rs = _mm256_set1_ps(rowScale), a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
    std::int64_t j = 0;
    for (; j + 8 <= columns; j += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j));
        const __m256i cs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(colsums + j));
        const __m256 exact = _mm256_cvtepi32_ps(_mm256_sub_epi32(s, _mm256_mullo_epi32(z, cs)));
        __m256 v = _mm256_mul_ps(_mm256_mul_ps(exact, _mm256_mul_ps(rs, _mm256_loadu_ps(scales + j))), a);
        if (bias != nullptr) {
            v = _mm256_add_ps(v, _mm256_loadu_ps(bias + j));
        } else if (beta != 0.0f) {
            v = _mm256_add_ps(v, _mm256_mul_ps(b, _mm256_loadu_ps(c + j)));
        }
        _mm256_storeu_ps(c + j, v);
    }
    if (j < columns) {
        finishRow(sums + j, zero, rowScale, scales + j, colsums + j, columns - j, alpha, beta,
                  bias != nullptr ? bias + j : nullptr, c + j);
    }
}

using TileSums = void (*)(const std::uint8_t*, std::int64_t, const std::uint8_t*, std::int64_t,
                          std::int32_t[kTileRows][kTileColumns]);
constexpr TileSums kAvx2Tiles[kTileRows] = {tileSumsAvx2<1>, tileSumsAvx2<2>, tileSumsAvx2<3>, tileSumsAvx2<4>};
constexpr TileSums kVnniTiles[kTileRows] = {tileSumsVnni<1>, tileSumsVnni<2>, tileSumsVnni<3>, tileSumsVnni<4>};

// A dense row's facts (RowFacts), eight lanes at a time, each lane's squares added in the order
// factsPortable adds them; `finite` false when the row holds a NaN or an infinity (min and max
// drop a NaN, so x - x, NaN for both, is summed aside).
__attribute__((target("avx2"))) void factsAvx2(const float* x, std::int64_t k, RowFacts& facts) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
    __m256d squaresLow = _mm256_setzero_pd(), squaresHigh = _mm256_setzero_pd();
    std::int64_t nonzero = 0;
    std::int64_t i = 0;
    for (; i + 8 <= k; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        lo = _mm256_min_ps(lo, v);
        hi = _mm256_max_ps(hi, v);
        odd = _mm256_add_ps(odd, _mm256_sub_ps(v, v));
        nonzero += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_NEQ_UQ))));
        const __m256d first = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
        const __m256d second = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
        squaresLow = _mm256_add_pd(squaresLow, _mm256_mul_pd(first, first));
        squaresHigh = _mm256_add_pd(squaresHigh, _mm256_mul_pd(second, second));
    }
    alignas(32) float l[8], h[8], o[8];
    alignas(32) double lanes[RowFacts::kLanes];
    _mm256_store_ps(l, lo);
    _mm256_store_ps(h, hi);
    _mm256_store_ps(o, odd);
    _mm256_store_pd(lanes, squaresLow);
    _mm256_store_pd(lanes + 4, squaresHigh);
    float low = 0.0f, high = 0.0f, sum = 0.0f;
    for (int j = 0; j < 8; ++j) {
        low = std::min(low, l[j]);
        high = std::max(high, h[j]);
        sum += o[j];
    }
    for (; i < k; ++i) {
        low = std::min(low, x[i]);
        high = std::max(high, x[i]);
        sum += x[i] - x[i];
        nonzero += x[i] != 0.0f;
        lanes[i % RowFacts::kLanes] += static_cast<double>(x[i]) * x[i];
    }
    facts.low = low;
    facts.high = high;
    facts.finite = sum == 0.0f;
    facts.nonzero = nonzero;
    facts.squares = RowFacts::total(lanes);
}

// q = clamp(nearest(x * inverse) + zero, 0, 127) for a dense row, adding the sum of (q - zero)^2
// to `size`; returns how many were done.
__attribute__((target("avx2"))) std::int64_t quantizeAvx2(const float* x, std::int64_t k, float inverse, std::int32_t zero,
                                                          std::uint8_t* q, std::int64_t& size) {
    const __m256 factor = _mm256_set1_ps(inverse);
    const __m256i offset = _mm256_set1_epi32(zero);
    const __m256i top = _mm256_set1_epi32(127);
    const __m256i bottom = _mm256_setzero_si256();
    // Each lane's squares (at most 127^2 each) in 64 bits.
    __m256i squares = _mm256_setzero_si256();
    std::int64_t i = 0;
    for (; i + 8 <= k; i += 8) {
        __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + i), factor));
        v = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(v, offset), bottom), top);
        // |q - zero| has no high 16 bits: pairs of 16-bit products give its square per lane.
        const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(v, offset));
        const __m256i d2 = _mm256_madd_epi16(d, d);
        squares = _mm256_add_epi64(squares, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(d2)),
                                                             _mm256_cvtepu32_epi64(_mm256_extracti128_si256(d2, 1))));
        // 8 int32 -> 8 bytes: pack to 16 bits, then to 8, and take the low lane of each half.
        const __m256i words = _mm256_packus_epi32(v, v);
        const __m256i bytes = _mm256_packus_epi16(words, words);
        const std::uint32_t low = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
        const std::uint32_t high = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
        std::memcpy(q + i, &low, 4);
        std::memcpy(q + i + 4, &high, 4);
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), squares);
    size += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    return i;
}

// One tile of float sums: `rows` (<= kTileRows) rows of A by the 16 columns of one tile of an
// unpacked block (k rows of 16 floats); each sum over the depth in order.
template <int R>
__attribute__((target("avx2,fma"))) void floatTileAvx2(const float* w, std::int64_t k, const float* x, std::int64_t ldx,
                                                       float sums[kTileRows][kTileColumns]) {
    static_assert(R >= 1 && R <= 4 && kTileRows == 4);
    // Named accumulators, as in tileSumsAvx2: an array of them is kept in memory.
    __m256 c00 = _mm256_setzero_ps(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00, c31 = c00;
    const float* x0 = x;
    const float* x1 = x + ldx;
    const float* x2 = x + 2 * ldx;
    const float* x3 = x + 3 * ldx;
    for (std::int64_t p = 0; p < k; ++p, w += kTileColumns) {
        const __m256 w0 = _mm256_loadu_ps(w);
        const __m256 w1 = _mm256_loadu_ps(w + 8);
        const __m256 v0 = _mm256_broadcast_ss(x0 + p);
        c00 = _mm256_fmadd_ps(v0, w0, c00);
        c01 = _mm256_fmadd_ps(v0, w1, c01);
        if constexpr (R > 1) {
            const __m256 v1 = _mm256_broadcast_ss(x1 + p);
            c10 = _mm256_fmadd_ps(v1, w0, c10);
            c11 = _mm256_fmadd_ps(v1, w1, c11);
        }
        if constexpr (R > 2) {
            const __m256 v2 = _mm256_broadcast_ss(x2 + p);
            c20 = _mm256_fmadd_ps(v2, w0, c20);
            c21 = _mm256_fmadd_ps(v2, w1, c21);
        }
        if constexpr (R > 3) {
            const __m256 v3 = _mm256_broadcast_ss(x3 + p);
            c30 = _mm256_fmadd_ps(v3, w0, c30);
            c31 = _mm256_fmadd_ps(v3, w1, c31);
        }
    }
    const __m256 rows[kTileRows][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(sums[r], rows[r][0]);
        _mm256_storeu_ps(sums[r] + 8, rows[r][1]);
    }
}

// unpackBlock for whole groups of four depths, eight columns at a time: each group's 32 bytes
// (8 columns x 4 depths) reordered to depth-major, then widened and scaled.
__attribute__((target("avx2"))) void unpackGroupsAvx2(const std::uint8_t* block, std::int64_t groups, std::int64_t k,
                                                      const float* scales, float* weights) {
    // Within each 16-byte lane (4 columns x 4 depths): the 4 columns of depth 0, then of 1, 2, 3.
    const __m256i byDepth = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                             13, 2, 6, 10, 14, 3, 7, 11, 15);
    // The two lanes' columns of one depth side by side: 8 bytes per depth.
    const __m256i pairLanes = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (std::int64_t g = 0; g < groups; ++g) {
        const std::uint8_t* group = block + g * kGroupBytes;
        for (std::int64_t j = 0; j < kColumns; j += 8) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + j * 4));
            const __m256i ordered = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, byDepth), pairLanes);
            const __m256 scale = _mm256_loadu_ps(scales + j);
            alignas(32) std::int64_t depths[4];
            _mm256_store_si256(reinterpret_cast<__m256i*>(depths), ordered);
            float* tile = weights + (j / kTileColumns) * k * kTileColumns + g * 4 * kTileColumns + j % kTileColumns;
            for (int d = 0; d < 4; ++d) {
                const __m256i wide = _mm256_cvtepi8_epi32(_mm_cvtsi64_si128(depths[d]));
                _mm256_storeu_ps(tile + d * kTileColumns, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(wide)));
            }
        }
    }
}

// For each of a group's four depths, the byte shuffle that moves that depth's byte of each column
// to the top of the column's 32 bits (the other bytes zero).
alignas(32) constexpr std::int8_t kByteToTop[4][32] = {
#define COMPUTE_TOP(d) {-128, -128, -128, d, -128, -128, -128, d + 4, -128, -128, -128, d + 8, -128, -128, -128, d + 12, \
                        -128, -128, -128, d, -128, -128, -128, d + 4, -128, -128, -128, d + 8, -128, -128, -128, d + 12}
    COMPUTE_TOP(0), COMPUTE_TOP(1), COMPUTE_TOP(2), COMPUTE_TOP(3),
#undef COMPUTE_TOP
};

// A block's 64 weights of depth d as floats (before the column scales), eight columns at a time:
// each column's byte of that depth moved to the top of its 32 bits and shifted back, keeping the
// sign.
__attribute__((target("avx2"))) void widenDepthAvx2(const std::uint8_t* block, std::int32_t d, float* weights) {
    const std::uint8_t* group = block + (d / 4) * kGroupBytes;
    const __m256i top = _mm256_load_si256(reinterpret_cast<const __m256i*>(kByteToTop[d % 4]));
    for (std::int64_t j = 0; j < kColumns / 8; ++j) {
        const __m256i four = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group + j * 32));
        _mm256_store_ps(weights + j * 8, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_shuffle_epi8(four, top), 24)));
    }
}

// A block's weights of the depths split rows take out, widened to floats once for every row that
// takes that depth out (the rows of a product share their outlier channels).
class OutlierWeights {
public:
    // Readies the weights of one row's `count` (<= kMostOutliers) depths of `block`: what was kept
    // of another block, or what leaves too little room, is dropped.
    void begin(const std::uint8_t* block, int count) {
        if (block != block_ || count_ + count > kKept) count_ = 0;
        block_ = block;
    }
    // The weights of depth d, widened on first use; good until the next begin.
    const float* of(std::int32_t d) {
        for (int i = 0; i < count_; ++i) {
            if (depths_[i] == d) return weights_[i];
        }
        depths_[count_] = d;
        widenDepthAvx2(block_, d, weights_[count_]);
        return weights_[count_++];
    }

private:
    static constexpr int kKept = 2 * Int8Product::kMostOutliers;
    const std::uint8_t* block_ = nullptr;
    int count_ = 0;
    std::int32_t depths_[kKept];
    alignas(32) float weights_[kKept][kColumns];
};

// outlierSumsPortable eight columns at a time, the same fused steps, from the block's weights of
// each depth widened once for all the rows that take that depth out (`widened`).
__attribute__((target("avx2,fma"))) void outlierSumsAvx2(const Int8Product::Outliers& outliers, const std::uint8_t* block,
                                                         OutlierWeights& widened, float* sums) {
    const float* weights[Int8Product::kMostOutliers];
    widened.begin(block, outliers.count);
    for (int o = 0; o < outliers.count; ++o) weights[o] = widened.of(outliers.depth[o]);
    // Eight columns at a time, each with one accumulator in a register (an array of them for all
    // 64 columns is kept in memory).
    for (std::int64_t j = 0; j < kColumns; j += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int o = 0; o < outliers.count; ++o) {
            acc = _mm256_fmadd_ps(_mm256_set1_ps(outliers.value[o]), _mm256_load_ps(weights[o] + j), acc);
        }
        _mm256_storeu_ps(sums + j, acc);
    }
}

using FloatTile = void (*)(const float*, std::int64_t, const float*, std::int64_t, float[kTileRows][kTileColumns]);
constexpr FloatTile kFloatTiles[kTileRows] = {floatTileAvx2<1>, floatTileAvx2<2>, floatTileAvx2<3>, floatTileAvx2<4>};

#endif

void floatTilePortable(const float* w, std::int64_t k, const float* x, std::int64_t ldx, int rows,
                       float sums[kTileRows][kTileColumns]) {
    for (int r = 0; r < rows; ++r) {
        for (std::int64_t j = 0; j < kTileColumns; ++j) {
            float sum = 0.0f;
            for (std::int64_t p = 0; p < k; ++p) sum = std::fma(x[r * ldx + p], w[p * kTileColumns + j], sum);
            sums[r][j] = sum;
        }
    }
}

bool vectorRows() {
#ifdef COMPUTE_INT8_VECTOR
    return Cpu::features().avx2Fma();
#else
    return false;
#endif
}

// RowFacts of a row read one value at a time.
RowFacts factsPortable(const float* x, std::int64_t k) {
    RowFacts facts;
    double lanes[RowFacts::kLanes] = {};
    float odd = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) {
        const float v = x[p];
        facts.low = std::min(facts.low, v);
        facts.high = std::max(facts.high, v);
        odd += v - v;
        facts.nonzero += v != 0.0f;
        lanes[p % RowFacts::kLanes] += static_cast<double>(v) * v;
    }
    facts.finite = odd == 0.0f;
    facts.squares = RowFacts::total(lanes);
    return facts;
}

RowFacts factsOf(const float* x, std::int64_t k) {
#ifdef COMPUTE_INT8_VECTOR
    if (vectorRows()) {
        RowFacts facts;
        factsAvx2(x, k, facts);
        return facts;
    }
#endif
    return factsPortable(x, k);
}

// q = clamp(nearest(x * inverse) + zero, 0, 127) over [low, high] (which holds 0), with the
// scale and zero point that gives; returns the quantised row's size in steps, the sum of
// (q - zero)^2, exact.
std::int64_t quantiseOver(const float* x, std::int64_t k, float low, float high, std::uint8_t* q,
                          float& scale, std::int32_t& zero) {
    scale = (high - low) / 127.0f;
    const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
    zero = static_cast<std::int32_t>(std::nearbyint(-low * inverse));
    std::int64_t size = 0;
    std::int64_t i = 0;
#ifdef COMPUTE_INT8_VECTOR
    if (vectorRows()) i = quantizeAvx2(x, k, inverse, zero, q, size);
#endif
    for (; i < k; ++i) {
        const auto v = std::clamp(static_cast<std::int32_t>(std::nearbyint(x[i] * inverse)) + zero, 0, 127);
        q[i] = static_cast<std::uint8_t>(v);
        size += std::int64_t{v - zero} * (v - zero);
    }
    for (; i < Int8Product::rowBytes(k); ++i) q[i] = 0;
    return size;
}

// Whether int8 carries a quantised row of `nonzero` values that are not zero and `size` steps^2:
// each of those values off by up to half a step (its share of the error, step^2 / 12 on average;
// zeros are exact), against the row's own size, in integers: error^2 / size^2 <= kCoarsestRow^2
// = 1 / 32^2.
bool carries(std::int64_t nonzero, std::int64_t size) {
    static_assert(Int8Product::kCoarsestRow == 1.0 / 32);
    return nonzero * 32 * 32 <= 12 * size;
}

// One of a row's largest values by magnitude.
struct Candidate {
    float value;
    std::int32_t depth;
};

// Candidates kept per sign: one more than may be taken out, so that the rest's extreme on that
// side is known after any number taken out.
constexpr int kListed = Int8Product::kMostOutliers + 1;

// Values of a row beyond this many of its root mean square are looked at first as the values a
// split takes out: a rest int8 carries spans at most about 14 of its own, so the values taken
// out are beyond it unless they carry nearly all of the row.
constexpr double kBeyond = 3.0;
// The most values beyond it of one sign that are gathered; a row with more is read again.
constexpr int kRoom = 64;

// The largest values of one sign by magnitude, and among equal ones by increasing depth: at most
// kListed of them. `complete` false where the last is the largest of the values not gathered
// (its depth unknown, -1) and the values after it are not known.
struct Listed {
    Candidate value[kListed];
    int count = 0;
    bool complete = true;
};

// Adds `c` to a complete list of the largest magnitudes of one sign, the row read by increasing
// depth.
void keepLargest(Listed& list, Candidate c) {
    if (list.count == kListed && !(std::fabs(c.value) > std::fabs(list.value[kListed - 1].value))) return;
    int at = std::min(list.count, kListed - 1);
    while (at > 0 && std::fabs(list.value[at - 1].value) < std::fabs(c.value)) {
        list.value[at] = list.value[at - 1];
        --at;
    }
    list.value[at] = c;
    list.count = std::min(list.count + 1, kListed);
}

// A row's values beyond `threshold` in magnitude, by sign (0 positive, 1 negative), and of each
// sign the largest magnitude not beyond it (0 where there is none).
struct Gathered {
    Candidate beyond[2][kRoom];
    int count[2] = {0, 0};
    float nearest[2] = {0.0f, 0.0f};

    // Adds a value beyond the threshold; false where its sign has kRoom already.
    bool add(float v, std::int64_t p) {
        const int sign = v < 0.0f;
        if (count[sign] == kRoom) return false;
        beyond[sign][count[sign]++] = Candidate{v, static_cast<std::int32_t>(p)};
        return true;
    }
    // Takes the value at depth p whichever side of the threshold it is; false as add.
    bool take(float v, std::int64_t p, float threshold) {
        if (v > threshold || v < -threshold) return add(v, p);
        if (v > 0.0f) nearest[0] = std::max(nearest[0], v);
        if (v < 0.0f) nearest[1] = std::min(nearest[1], v);
        return true;
    }
};

bool gatherPortable(const float* x, std::int64_t k, float threshold, Gathered& g) {
    for (std::int64_t p = 0; p < k; ++p) {
        if (!g.take(x[p], p, threshold)) return false;
    }
    return true;
}

#ifdef COMPUTE_INT8_VECTOR
__attribute__((target("avx2"))) bool gatherAvx2(const float* x, std::int64_t k, float threshold, Gathered& g) {
    const __m256 above = _mm256_set1_ps(threshold), below = _mm256_set1_ps(-threshold), zero = _mm256_setzero_ps();
    __m256 nearPositive = zero, nearNegative = zero;
    std::int64_t p = 0;
    for (; p + 8 <= k; p += 8) {
        const __m256 v = _mm256_loadu_ps(x + p);
        const __m256 high = _mm256_cmp_ps(v, above, _CMP_GT_OQ), low = _mm256_cmp_ps(v, below, _CMP_LT_OQ);
        const __m256 beyond = _mm256_or_ps(high, low);
        // The others: the largest of each sign (values beyond, and zeros, count as 0).
        const __m256 within = _mm256_andnot_ps(beyond, v);
        nearPositive = _mm256_max_ps(nearPositive, within);
        nearNegative = _mm256_min_ps(nearNegative, within);
        for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(beyond)); bits != 0; bits &= bits - 1) {
            const std::int64_t at = p + std::countr_zero(bits);
            if (!g.add(x[at], at)) return false;
        }
    }
    alignas(32) float positive[8], negative[8];
    _mm256_store_ps(positive, nearPositive);
    _mm256_store_ps(negative, nearNegative);
    for (int j = 0; j < 8; ++j) {
        g.nearest[0] = std::max(g.nearest[0], positive[j]);
        g.nearest[1] = std::min(g.nearest[1], negative[j]);
    }
    for (; p < k; ++p) {
        if (!g.take(x[p], p, threshold)) return false;
    }
    return true;
}
#endif

// A row's lists of its largest values of each sign: from the values beyond kBeyond times its root
// mean square where there are few of them, else (and with `whole`) from every value. Each list
// holds the same values however the row was read.
void listLargest(const float* x, std::int64_t k, const RowFacts& facts, bool whole, Listed lists[2]) {
    lists[0] = Listed{};
    lists[1] = Listed{};
    if (!whole) {
        const auto threshold = static_cast<float>(kBeyond * std::sqrt(facts.squares / static_cast<double>(k)));
        Gathered g;
        bool few = false;
#ifdef COMPUTE_INT8_VECTOR
        if (vectorRows()) {
            few = gatherAvx2(x, k, threshold, g);
        } else
#endif
        {
            few = gatherPortable(x, k, threshold, g);
        }
        if (few) {
            const auto before = [](const Candidate& l, const Candidate& r) {
                const float a = std::fabs(l.value), b = std::fabs(r.value);
                return a > b || (a == b && l.depth < r.depth);
            };
            for (int sign = 0; sign < 2; ++sign) {
                Listed& list = lists[sign];
                const int n = g.count[sign];
                list.count = std::min(n, kListed);
                std::partial_sort(g.beyond[sign], g.beyond[sign] + list.count, g.beyond[sign] + n, before);
                std::copy_n(g.beyond[sign], list.count, list.value);
                if (list.count < kListed && g.nearest[sign] != 0.0f) {
                    list.value[list.count++] = Candidate{g.nearest[sign], -1};
                    list.complete = false;
                }
            }
            return;
        }
    }
    for (std::int64_t p = 0; p < k; ++p) {
        const float v = x[p];
        if (v > 0.0f) keepLargest(lists[0], Candidate{v, static_cast<std::int32_t>(p)});
        if (v < 0.0f) keepLargest(lists[1], Candidate{v, static_cast<std::int32_t>(p)});
    }
}

// Splitting a row int8 carries too coarsely: its largest values by magnitude are taken out, the
// fewest (at most kMostOutliers) that leave a rest int8 carries, and the rest is quantised over
// its own range, the bytes of the values taken out at the zero point. The rest's error is
// estimated from its range and its sum of squares to choose how many to take out, then checked
// in integers as every row is. The lists of largest values are the same however the row was
// read, so a row is split alike with any other rows. trySplit says where the lists it was given
// end before it could decide; otherwise q, scale and zero are undefined unless it split.
enum class Split { done, none, listsTooShort };

Split trySplit(const float* x, std::int64_t k, const RowFacts& facts, const Listed lists[2], std::uint8_t* q, float& scale,
               std::int32_t& zero, Int8Product::Outliers& outliers) {
    const Listed& positive = lists[0];
    const Listed& negative = lists[1];
    const std::int64_t nonzero = facts.nonzero;
    double squares = facts.squares;
    Candidate taken[Int8Product::kMostOutliers];
    int a = 0, b = 0;
    for (int count = 1; count <= Int8Product::kMostOutliers; ++count) {
        if (a == positive.count && b == negative.count) return Split::none;
        bool fromPositive = b == negative.count;
        if (!fromPositive && a < positive.count) {
            const float p = positive.value[a].value, n = -negative.value[b].value;
            if (p == n && (positive.value[a].depth < 0 || negative.value[b].depth < 0)) return Split::listsTooShort;
            fromPositive = p > n || (p == n && positive.value[a].depth < negative.value[b].depth);
        }
        taken[count - 1] = fromPositive ? positive.value[a++] : negative.value[b++];
        if ((a == positive.count && !positive.complete) || (b == negative.count && !negative.complete)) {
            return Split::listsTooShort;
        }
        squares -= static_cast<double>(taken[count - 1].value) * taken[count - 1].value;
        const float high = a < positive.count ? positive.value[a].value : 0.0f;
        const float low = b < negative.count ? negative.value[b].value : 0.0f;
        const float range = high - low;
        const std::int64_t left = nonzero - count;
        if (left > 0) {
            if (range < kSmallestRange) continue;  // the rest's scale would be subnormal
            const double step = static_cast<double>(range) / 127.0;
            if (!(static_cast<double>(left) * step * step * 32 * 32 <= 12 * squares)) continue;
        }
        std::int64_t size = quantiseOver(x, k, low, high, q, scale, zero);
        for (int o = 0; o < count; ++o) {
            const std::int64_t v = std::int64_t{q[taken[o].depth]} - zero;
            size -= v * v;
            q[taken[o].depth] = static_cast<std::uint8_t>(zero);
        }
        if (!carries(left, size)) continue;
        std::sort(taken, taken + count, [](const Candidate& l, const Candidate& r) { return l.depth < r.depth; });
        outliers.count = count;
        for (int o = 0; o < count; ++o) {
            outliers.depth[o] = taken[o].depth;
            outliers.value[o] = taken[o].value;
        }
        return Split::done;
    }
    return Split::none;
}

// Splits a dense row int8 carries too coarsely (see trySplit). False where no rest int8 carries
// is left by kMostOutliers values or fewer.
bool splits(const float* x, std::int64_t k, const RowFacts& facts, std::uint8_t* q, float& scale, std::int32_t& zero,
            Int8Product::Outliers& outliers) {
    Listed lists[2];
    listLargest(x, k, facts, false, lists);
    const Split first = trySplit(x, k, facts, lists, q, scale, zero, outliers);
    if (first != Split::listsTooShort) return first == Split::done;
    listLargest(x, k, facts, true, lists);
    return trySplit(x, k, facts, lists, q, scale, zero, outliers) == Split::done;
}

// A split row's outliers times the 64 columns of a block, each column summed over the outliers
// in order (sums[j] = value * q_j + sums[j], fused), before the column's scale.
void outlierSumsPortable(const Int8Product::Outliers& outliers, const std::uint8_t* block, float* sums) {
    for (std::int64_t j = 0; j < kColumns; ++j) sums[j] = 0.0f;
    for (int o = 0; o < outliers.count; ++o) {
        const std::int32_t d = outliers.depth[o];
        const auto* w = reinterpret_cast<const std::int8_t*>(block + (d / 4) * kGroupBytes + d % 4);
        for (std::int64_t j = 0; j < kColumns; ++j) sums[j] = std::fma(outliers.value[o], static_cast<float>(w[j * 4]), sums[j]);
    }
}


}  // namespace

std::size_t Int8Product::blockBytes(std::int64_t k) {
    return static_cast<std::size_t>(groupsOf(k) * kGroupBytes) + kColumns * (sizeof(float) + sizeof(std::int32_t));
}

void Int8Product::packBlock(const float* columns, std::int64_t count, std::int64_t k, void* block) {
    auto* out = static_cast<std::uint8_t*>(block);
    auto* scales = const_cast<float*>(columnScales(out, k));
    auto* sums = const_cast<std::int32_t*>(columnSums(out, k));
    for (std::int64_t j = 0; j < count; ++j) {
        const float* w = columns + j * k;
        float largest = 0.0f;
        bool finite = true;
        for (std::int64_t p = 0; p < k; ++p) {
            finite = finite && std::isfinite(w[p]);
            largest = std::max(largest, std::fabs(w[p]));
        }
        // A column with a NaN or an infinity has no scale: a NaN one makes each of its outputs NaN,
        // as any product with such a weight is NaN or infinite. Its bytes stay zero.
        if (!finite) {
            scales[j] = std::numeric_limits<float>::quiet_NaN();
            sums[j] = 0;
            continue;
        }
        const float scale = largest / 127.0f;
        const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
        // The inverse of a column of subnormal weights' scale is infinite in float: in double.
        const double wideInverse = largest > 0.0f ? 127.0 / static_cast<double>(largest) : 0.0;
        const bool wide = std::isinf(inverse);
        std::int32_t sum = 0;
        for (std::int64_t p = 0; p < k; ++p) {
            const auto v = static_cast<std::int32_t>(wide ? std::clamp(std::nearbyint(w[p] * wideInverse), -127.0, 127.0)
                                                          : std::clamp(std::nearbyint(w[p] * inverse), -127.0f, 127.0f));
            out[(p / 4) * kGroupBytes + j * 4 + p % 4] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
            sum += v;
        }
        scales[j] = scale;
        sums[j] = sum;
    }
}

Int8Row Int8Product::quantizeRow(const float* x, std::int64_t stride, std::int64_t k, std::uint8_t* q, float& scale,
                                 std::int32_t& zero, Outliers& outliers) {
    outliers.count = 0;
    // A strided row (a column of A) is read once into a dense one.
    if (stride != 1) {
        thread_local std::vector<float> dense;
        dense.resize(static_cast<std::size_t>(k));
        for (std::int64_t p = 0; p < k; ++p) dense[static_cast<std::size_t>(p)] = x[p * stride];
        return quantizeRow(dense.data(), 1, k, q, scale, zero, outliers);
    }
    // The range always holds 0, so that zero is a whole step and a row of zeros stays zeros.
    const RowFacts facts = factsOf(x, k);
    const float low = facts.low, high = facts.high;
    const float range = high - low;  // infinite for a finite row spanning more than the float range
    if (!facts.finite || !(range <= kLargestRange) || (range > 0.0f && range < kSmallestRange)) {
        scale = std::numeric_limits<float>::quiet_NaN();
        zero = 0;
        std::memset(q, 0, static_cast<std::size_t>(rowBytes(k)));
        // A NaN makes every output NaN, which is what multiply gives: no product in double.
        if (!facts.finite) {
            for (std::int64_t i = 0; i < k; ++i) {
                if (std::isnan(x[i])) return Int8Row::quantised;
            }
        }
        return Int8Row::wide;
    }
    if (carries(facts.nonzero, quantiseOver(x, k, low, high, q, scale, zero))) return Int8Row::quantised;
    if (splits(x, k, facts, q, scale, zero, outliers)) return Int8Row::split;
    quantiseOver(x, k, low, high, q, scale, zero);
    return Int8Row::coarse;
}

void Int8Product::addOutliers(const Outliers& outliers, const void* blocks, std::int64_t k, std::int64_t columns,
                              float alpha, float* c) {
    const Outliers* row = &outliers;
    addOutliers(&row, &c, 1, blocks, k, columns, alpha);
}

void Int8Product::addOutliers(const Outliers* const* outliers, float* const* c, std::int64_t rows, const void* blocks,
                              std::int64_t k, std::int64_t columns, float alpha) {
    const std::size_t bytes = blockBytes(k);
    alignas(32) float sums[kColumns];
#ifdef COMPUTE_INT8_VECTOR
    const bool vector = vectorRows();
    OutlierWeights widened;
#endif
    for (std::int64_t first = 0; first < columns; first += kColumns) {
        const auto* block = static_cast<const std::uint8_t*>(blocks) + static_cast<std::size_t>(first / kColumns) * bytes;
        const std::int64_t width = std::min(kColumns, columns - first);
        const float* scales = columnScales(block, k);
        for (std::int64_t r = 0; r < rows; ++r) {
            if (outliers[r]->count == 0) continue;
#ifdef COMPUTE_INT8_VECTOR
            if (vector) {
                outlierSumsAvx2(*outliers[r], block, widened, sums);
            } else
#endif
            {
                outlierSumsPortable(*outliers[r], block, sums);
            }
            float* target = c[r] + first;
            for (std::int64_t j = 0; j < width; ++j) target[j] += alpha * (scales[j] * sums[j]);
        }
    }
}

void Int8Product::unpackBlock(const void* block, std::int64_t count, std::int64_t k, float* weights) {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    const float* scales = columnScales(bytes, k);
    std::int64_t p = 0;
#ifdef COMPUTE_INT8_VECTOR
    // A whole block: its columns past `count` are zero bytes with the scale 0.
    if (count == kColumns && vectorRows()) {
        unpackGroupsAvx2(bytes, k / 4, k, scales, weights);
        p = k / 4 * 4;
    }
#endif
    for (; p < k; ++p) {
        const auto* group = reinterpret_cast<const std::int8_t*>(bytes) + (p / 4) * kGroupBytes + p % 4;
        for (std::int64_t j = 0; j < kColumns; ++j) {
            weights[(j / kTileColumns) * k * kTileColumns + p * kTileColumns + j % kTileColumns] =
                j < count ? scales[j] * group[j * 4] : 0.0f;
        }
    }
}

void Int8Product::multiplyFloats(const float* a, std::int64_t lda, std::int64_t rows, const float* weights, std::int64_t k,
                                 std::int64_t columns, float alpha, float beta, const float* bias, float* c,
                                 std::int64_t ldc) {
    alignas(32) float sums[kTileRows][kTileColumns];
    for (std::int64_t t = 0; t < columns; t += kTileColumns) {
        const std::int64_t width = std::min(kTileColumns, columns - t);
        for (std::int64_t r = 0; r < rows; r += kTileRows) {
            const int count = static_cast<int>(std::min<std::int64_t>(kTileRows, rows - r));
            const float* x = a + r * lda;
#ifdef COMPUTE_INT8_VECTOR
            if (vectorRows()) {
                kFloatTiles[count - 1](weights + t * k, k, x, lda, sums);
            } else
#endif
            {
                floatTilePortable(weights + t * k, k, x, lda, count, sums);
            }
            for (int i = 0; i < count; ++i) {
                float* target = c + (r + i) * ldc + t;
                for (std::int64_t j = 0; j < width; ++j) {
                    float v = alpha * sums[i][j];
                    if (bias != nullptr) {
                        v += bias[t + j];
                    } else if (beta != 0.0f) {
                        v += beta * target[j];
                    }
                    target[j] = v;
                }
            }
        }
    }
}

void Int8Product::multiplyRow(const float* x, std::int64_t stride, std::int64_t k, const void* blocks, std::int64_t columns,
                              float alpha, float beta, const float* bias, float* c) {
    const std::int64_t groups = groupsOf(k);
    const std::size_t bytes = blockBytes(k);
    for (std::int64_t j = 0; j < columns; ++j) {
        const auto* block = static_cast<const std::uint8_t*>(blocks) + static_cast<std::size_t>(j / kColumns) * bytes;
        const std::int64_t column = j % kColumns;
        const double scale = columnScales(block, k)[column];
        const auto* weights = reinterpret_cast<const std::int8_t*>(block) + column * 4;
        // In double, weight by weight as the float product does, so that a NaN stays NaN, an
        // infinity times a weight is infinite (times a zero weight NaN), and a finite row's sums
        // neither overflow nor lose a subnormal row's values.
        double sum = 0.0;
        for (std::int64_t g = 0; g < groups; ++g) {
            for (std::int64_t p = g * 4; p < std::min(k, g * 4 + 4); ++p) {
                sum += static_cast<double>(x[p * stride]) * (scale * weights[g * kGroupBytes + p % 4]);
            }
        }
        double v = static_cast<double>(alpha) * sum;
        if (bias != nullptr) {
            v += bias[j];
        } else if (beta != 0.0f) {
            v += static_cast<double>(beta) * c[j];
        }
        c[j] = static_cast<float>(v);
    }
}

Int8Units Int8Product::units() {
    const CpuFeatures& f = Cpu::features();
    if (f.avx2Fma() && f.avxVnni) return Int8Units::avxVnni;
    if (f.avx2Fma()) return Int8Units::avx2;
    return Int8Units::portable;
}

bool Int8Product::runs(Int8Units units) {
    const CpuFeatures& f = Cpu::features();
    switch (units) {
        case Int8Units::portable: return true;
        case Int8Units::avx2: return f.avx2Fma();
        case Int8Units::avxVnni: return f.avx2Fma() && f.avxVnni;
    }
    return false;
}

bool Int8Product::available() {
    static const bool yes = Cpu::features().avx2Fma() && !bfloat16UnitsPresent();
    return yes;
}

void Int8Product::multiply(const std::uint8_t* q, std::int64_t ldq, const float* scales, const std::int32_t* zeros,
                           std::int64_t rows, const void* blocks, std::int64_t k, std::int64_t columns, float alpha,
                           float beta, const float* bias, float* c, std::int64_t ldc) {
    static const Int8Units best = units();
    multiply(best, q, ldq, scales, zeros, rows, blocks, k, columns, alpha, beta, bias, c, ldc);
}

void Int8Product::multiply(Int8Units units, const std::uint8_t* q, std::int64_t ldq, const float* scales,
                           const std::int32_t* zeros, std::int64_t rows, const void* blocks, std::int64_t k,
                           std::int64_t columns, float alpha, float beta, const float* bias, float* c, std::int64_t ldc) {
    const std::int64_t groups = groupsOf(k);
    const std::size_t bytes = blockBytes(k);
    alignas(32) std::int32_t sums[kTileRows][kTileColumns];
    for (std::int64_t first = 0; first < columns; first += kColumns) {
        const auto* block = static_cast<const std::uint8_t*>(blocks) + static_cast<std::size_t>(first / kColumns) * bytes;
        const float* wScales = columnScales(block, k);
        const std::int32_t* wSums = columnSums(block, k);
        const std::int64_t blockWidth = std::min(kColumns, columns - first);
        for (std::int64_t t = 0; t < blockWidth; t += kTileColumns) {
            const std::int64_t width = std::min(kTileColumns, blockWidth - t);
            const std::uint8_t* w = block + t * 4;
            for (std::int64_t r = 0; r < rows; r += kTileRows) {
                const int count = static_cast<int>(std::min<std::int64_t>(kTileRows, rows - r));
                const std::uint8_t* a = q + r * ldq;
                // The exact sums of groups [g, g + count) of this tile.
                auto spanSums = [&](std::int64_t g, std::int64_t span) {
                    const std::uint8_t* wg = w + g * kGroupBytes;
                    const std::uint8_t* ag = a + g * 4;
                    switch (units) {
#ifdef COMPUTE_INT8_VECTOR
                        case Int8Units::avx2: kAvx2Tiles[count - 1](wg, span, ag, ldq, sums); break;
                        case Int8Units::avxVnni: kVnniTiles[count - 1](wg, span, ag, ldq, sums); break;
#endif
                        default: tileSumsPortable(wg, span, ag, ldq, count, width, sums); break;
                    }
                };
                if (groups > kSpanGroups) {
                    std::int64_t wide[kTileRows][kTileColumns] = {};
                    for (std::int64_t g = 0; g < groups; g += kSpanGroups) {
                        spanSums(g, std::min(kSpanGroups, groups - g));
                        for (int i = 0; i < count; ++i) {
                            for (std::int64_t j = 0; j < width; ++j) wide[i][j] += sums[i][j];
                        }
                    }
                    for (int i = 0; i < count; ++i) {
                        const std::int64_t row = r + i;
                        finishRow(wide[i], zeros[row], scales[row], wScales + t, wSums + t, width, alpha, beta,
                                      bias != nullptr ? bias + first + t : nullptr, c + row * ldc + first + t);
                    }
                    continue;
                }
                spanSums(0, groups);
                for (int i = 0; i < count; ++i) {
                    const std::int64_t row = r + i;
                    const float* rowBias = bias != nullptr ? bias + first + t : nullptr;
                    float* target = c + row * ldc + first + t;
#ifdef COMPUTE_INT8_VECTOR
                    if (units != Int8Units::portable) {
                        finishRowAvx2(sums[i], zeros[row], scales[row], wScales + t, wSums + t, width, alpha, beta, rowBias,
                                      target);
                        continue;
                    }
#endif
                    finishRow(sums[i], zeros[row], scales[row], wScales + t, wSums + t, width, alpha, beta, rowBias, target);
                }
            }
        }
    }
}

}  // namespace compute
