#include "Platform/Compute/Bfloat16Attention.hpp"

#include "Platform/Compute/Bfloat16Product.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define ATTENTION_KERNEL 1
#endif

namespace compute {

namespace {

std::int64_t roundUp(std::int64_t n, std::int64_t to) { return (n + to - 1) / to * to; }

// Two BF16 values as one 32-bit word, the lower one first: the pairs the dot-product instruction
// multiplies and adds.
std::uint32_t pairOf(std::uint16_t low, std::uint16_t high) { return static_cast<std::uint32_t>(low) | (static_cast<std::uint32_t>(high) << 16); }

// One row of `depth` floats as BF16, zero-padded to `padded` values.
void rowToBfloat16(const float* x, std::int64_t depth, std::int64_t padded, std::uint16_t* out) {
    convertToBfloat16(x, out, static_cast<std::size_t>(depth));
    std::fill(out + depth, out + padded, std::uint16_t{0});
}

}  // namespace

std::int64_t Bfloat16Attention::keyStride(std::int64_t rows) { return roundUp(rows, kChunk) + kChunk; }

std::int64_t Bfloat16Attention::keySize(std::int64_t rows, std::int64_t depth) { return 2 * ((depth + 1) / 2) * keyStride(rows); }

std::int64_t Bfloat16Attention::keyChunks(std::int64_t rows) { return keyStride(rows) / kChunk; }

// Layout: for each pair of depth values e, keyStride rows of that pair, so that one 64-byte load
// holds pair e of 16 consecutive rows (the columns of 16 scores).
void Bfloat16Attention::packKeys(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth, std::int64_t chunk,
                                 std::uint16_t* packed) {
    const std::int64_t first = chunk * kChunk;
    const std::int64_t pairs = (depth + 1) / 2, stride = keyStride(rows);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(2 * pairs));
    auto* words = reinterpret_cast<std::uint32_t*>(packed);
    for (std::int64_t c = first; c < std::min(first + kChunk, stride); ++c) {
        if (c < rows) {
            rowToBfloat16(x + c * ld, depth, 2 * pairs, row.data());
            for (std::int64_t e = 0; e < pairs; ++e) words[e * stride + c] = pairOf(row[2 * e], row[2 * e + 1]);
        } else {
            for (std::int64_t e = 0; e < pairs; ++e) words[e * stride + c] = 0;
        }
    }
}

std::int64_t Bfloat16Attention::valueSize(std::int64_t rows, std::int64_t depth) { return roundUp(rows, kChunk) * roundUp(depth, 16); }

std::int64_t Bfloat16Attention::valueChunks(std::int64_t rows) { return roundUp(rows, kChunk) / kChunk; }

// Layout: for each pair of rows (keys), all columns as pairs, so that one 64-byte load holds 16
// columns of both rows.
void Bfloat16Attention::packValues(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth, std::int64_t chunk,
                                   std::uint16_t* packed) {
    const std::int64_t first = chunk * kChunk;
    const std::int64_t padded = roundUp(depth, 16);
    std::vector<std::uint16_t> low(static_cast<std::size_t>(padded)), high(static_cast<std::size_t>(padded));
    auto* words = reinterpret_cast<std::uint32_t*>(packed);
    for (std::int64_t r = first; r < first + kChunk; r += 2) {
        if (r < rows) rowToBfloat16(x + r * ld, depth, padded, low.data());
        else std::fill(low.begin(), low.end(), std::uint16_t{0});
        if (r + 1 < rows) rowToBfloat16(x + (r + 1) * ld, depth, padded, high.data());
        else std::fill(high.begin(), high.end(), std::uint16_t{0});
        std::uint32_t* to = words + (r / 2) * padded;
        for (std::int64_t c = 0; c < padded; ++c) to[c] = pairOf(low[c], high[c]);
    }
}

#ifdef ATTENTION_KERNEL

namespace {

#define ATTENTION_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

constexpr int kRows = static_cast<int>(Bfloat16Attention::kTileRows);

// acc[r][v] = sum over pairs e of a[r] pair e · b pair e, columns 16 v ... 16 v + 15: rows of A
// `aStride` values apart, pair e of B at b + e * bStride (32 values: 16 columns of 2).
template <int Rows, int Vectors>
ATTENTION_TARGET inline void dotTile(const std::uint16_t* a, std::int64_t aStride, const std::uint16_t* b, std::int64_t bStride,
                                     std::int64_t pairs, __m512 (&acc)[Rows][Vectors]) {
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) acc[r][v] = _mm512_setzero_ps();
    }
    for (std::int64_t e = 0; e < pairs; ++e) {
        __m512bh columns[Vectors];
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) columns[v] = (__m512bh)_mm512_loadu_si512(b + e * bStride + 32 * v);
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            std::int32_t word;
            std::memcpy(&word, a + r * aStride + 2 * e, sizeof word);
            const __m512bh row = (__m512bh)_mm512_set1_epi32(word);
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], row, columns[v]);
        }
    }
}

// Query rows with their bias as BF16 pairs, `padded` values a row; rows past `rows` zero.
ATTENTION_TARGET void queryRows(const float* q, std::int64_t stride, const float* bias, std::int64_t rows, std::int64_t depth,
                                std::int64_t padded, std::uint16_t* out) {
    for (std::int64_t r = 0; r < kRows; ++r) {
        std::uint16_t* to = out + r * padded;
        if (r >= rows) {
            std::fill(to, to + padded, std::uint16_t{0});
            continue;
        }
        const float* from = q + r * stride;
        for (std::int64_t e = 0; e < padded; e += 16) {
            const __mmask16 in = static_cast<__mmask16>(depth - e >= 16 ? 0xffff : (depth > e ? (1u << (depth - e)) - 1 : 0));
            __m512 x = _mm512_maskz_loadu_ps(in, from + e);
            if (bias) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(in, bias + e));
            const __mmask16 room = static_cast<__mmask16>(padded - e >= 16 ? 0xffff : (1u << (padded - e)) - 1);
            _mm256_mask_storeu_epi16(to + e, room, (__m256i)_mm512_cvtneps_pbh(x));
        }
    }
}

// e^x for x <= 0 (NaN passes through): 2^(x log2 e) as 2^n 2^f with |f| <= 1/2, 2^f by its Taylor
// polynomial of degree 6 (relative error below 2e-7, far under BF16's rounding of the result).
ATTENTION_TARGET inline __m512 expNonPositive(__m512 x) {
    // max(low, t) keeps t when t is NaN.
    const __m512 t = _mm512_max_ps(_mm512_set1_ps(-150.0f), _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)));
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(t, n);
    __m512 p = _mm512_set1_ps(1.5403530393381606e-4f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3333558146428443e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618129107628477e-3f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550410866482158e-2f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402265069591007e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931471805599453e-1f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

ATTENTION_TARGET inline __mmask16 firstLanes(std::int64_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xffff : (n > 0 ? (1u << n) - 1 : 0));
}

// The product of probabilities [kRows x 2 pairs] and packed values for the `Vectors` x 16 value
// columns from `column`, rows `first` ... first + Rows, each divided by its sum as it is stored.
template <int Rows, int Vectors>
ATTENTION_TARGET void weighValues(const Bfloat16Attention::Tile& t, const std::uint16_t* probabilities, std::int64_t probabilityStride,
                                  const float* inverseSums, int first, std::int64_t column) {
    const std::int64_t padded = roundUp(t.valueDepth, 16);
    __m512 acc[Rows][Vectors];
    dotTile<Rows, Vectors>(probabilities + first * probabilityStride, probabilityStride, t.packedValues + 2 * column, 2 * padded,
                           (t.keys + 1) / 2, acc);
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        if (first + r >= t.rows) break;
        float* to = t.out + (first + r) * t.outStride + column;
        const __m512 inverse = _mm512_set1_ps(inverseSums[first + r]);
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) {
            _mm512_mask_storeu_ps(to + 16 * v, firstLanes(t.valueDepth - column - 16 * v), _mm512_mul_ps(acc[r][v], inverse));
        }
    }
}

template <int Vectors>
ATTENTION_TARGET void weighValueColumns(const Bfloat16Attention::Tile& t, const std::uint16_t* probabilities, std::int64_t stride,
                                        const float* inverseSums, std::int64_t column) {
    if constexpr (Vectors <= 2) {
        weighValues<kRows, Vectors>(t, probabilities, stride, inverseSums, 0, column);
    } else {
        weighValues<kRows / 2, Vectors>(t, probabilities, stride, inverseSums, 0, column);
        if (t.rows > kRows / 2) weighValues<kRows / 2, Vectors>(t, probabilities, stride, inverseSums, kRows / 2, column);
    }
}

ATTENTION_TARGET void attendTile(const Bfloat16Attention::Tile& t) {
    constexpr int V = 2;  // score columns per step: V x 16
    const std::int64_t S = t.keys, pairs = (t.depth + 1) / 2, padded = 2 * pairs;
    const std::int64_t keyStride = Bfloat16Attention::keyStride(S);
    const bool positional = t.positionQuery != nullptr;
    // The tile's band of position columns: from the least shift to the greatest plus the keys.
    std::int64_t low = 0, spread = 0;
    if (positional) {
        low = *std::min_element(t.shift, t.shift + t.rows);
        spread = *std::max_element(t.shift, t.shift + t.rows) - low;
    }
    // A row of scores keeps a margin on both sides: the position scores of a row are added from
    // (its shift - low) columns before its first score, in whole steps of V x 16 columns.
    const std::int64_t margin = roundUp(spread, 16);
    const std::int64_t rowStride = margin + roundUp(S + spread, 16 * V) + 16 * V;
    thread_local std::vector<float> scoreRows;
    thread_local std::vector<std::uint16_t> queries, probabilities;
    const std::int64_t probabilityStride = roundUp(S, 32);
    scoreRows.resize(static_cast<std::size_t>(kRows * rowStride));
    queries.resize(static_cast<std::size_t>(kRows * padded));
    probabilities.resize(static_cast<std::size_t>(kRows * probabilityStride));
    float* scores = scoreRows.data() + margin;

    queryRows(t.query, t.queryStride, t.queryBias, t.rows, t.depth, padded, queries.data());
    for (std::int64_t c = 0; c < S; c += 16 * V) {
        __m512 acc[kRows][V];
        dotTile<kRows, V>(queries.data(), padded, t.packedKeys + 2 * c, 2 * keyStride, pairs, acc);
#pragma GCC unroll 8
        for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) _mm512_storeu_ps(scores + r * rowStride + c + 16 * v, acc[r][v]);
        }
    }
    if (positional) {
        const std::int64_t positionStride = Bfloat16Attention::keyStride(t.positionRows);
        queryRows(t.positionQuery, t.positionQueryStride, t.positionBias, t.rows, t.depth, padded, queries.data());
        std::int64_t offset[kRows];
        for (int r = 0; r < kRows; ++r) offset[r] = r < t.rows ? t.shift[r] - low : 0;
        for (std::int64_t c = 0; c < S + spread; c += 16 * V) {
            __m512 acc[kRows][V];
            dotTile<kRows, V>(queries.data(), padded, t.packedPositions + 2 * (low + c), 2 * positionStride, pairs, acc);
#pragma GCC unroll 8
            for (int r = 0; r < kRows; ++r) {
                float* to = scores + r * rowStride + c - offset[r];
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) _mm512_storeu_ps(to + 16 * v, _mm512_add_ps(_mm512_loadu_ps(to + 16 * v), acc[r][v]));
            }
        }
    }
    // Softmax of each row into BF16 probabilities, left unnormalised (each at most 1): the sums
    // divide the products' rows instead.
    float inverseSums[kRows];
    const __m512 scale = _mm512_set1_ps(t.scale);
    for (int r = 0; r < kRows; ++r) {
        std::uint16_t* to = probabilities.data() + r * probabilityStride;
        if (r >= t.rows) {
            std::fill(to, to + probabilityStride, std::uint16_t{0});
            continue;
        }
        const float* row = scores + r * rowStride;
        __m512 most = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        for (std::int64_t j = 0; j < S; j += 16) {
            const __mmask16 in = firstLanes(S - j);
            most = _mm512_mask_max_ps(most, in, most, _mm512_mul_ps(_mm512_maskz_loadu_ps(in, row + j), scale));
        }
        const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(most));
        __m512 sum = _mm512_setzero_ps();
        for (std::int64_t j = 0; j < probabilityStride; j += 16) {
            const __mmask16 in = firstLanes(S - j);
            const __m512 e = _mm512_maskz_mov_ps(in, expNonPositive(_mm512_fmsub_ps(_mm512_maskz_loadu_ps(in, row + j), scale, top)));
            sum = _mm512_add_ps(sum, e);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + j), (__m256i)_mm512_cvtneps_pbh(e));
        }
        inverseSums[r] = 1.0f / _mm512_reduce_add_ps(sum);
    }
    for (std::int64_t column = 0; column < t.valueDepth; column += 64) {
        switch (std::min<std::int64_t>(4, (t.valueDepth - column + 15) / 16)) {
        case 1: weighValueColumns<1>(t, probabilities.data(), probabilityStride, inverseSums, column); break;
        case 2: weighValueColumns<2>(t, probabilities.data(), probabilityStride, inverseSums, column); break;
        case 3: weighValueColumns<3>(t, probabilities.data(), probabilityStride, inverseSums, column); break;
        default: weighValueColumns<4>(t, probabilities.data(), probabilityStride, inverseSums, column); break;
        }
    }
}

}  // namespace

bool Bfloat16Attention::available() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512bf16");
    return yes;
}

void Bfloat16Attention::attend(const Tile& tile) { attendTile(tile); }

#else

bool Bfloat16Attention::available() { return false; }

void Bfloat16Attention::attend(const Tile&) {}

#endif

}  // namespace compute
