#include "Platform/Compute/Bfloat16Attention.hpp"

#include "Platform/Compute/Cpu.hpp"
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

}  // namespace

std::int64_t Bfloat16Attention::keyStride(std::int64_t rows) { return roundUp(rows, kChunk) + kChunk; }

std::int64_t Bfloat16Attention::keySize(std::int64_t rows, std::int64_t depth) { return 2 * ((depth + 1) / 2) * keyStride(rows); }

std::int64_t Bfloat16Attention::keyChunks(std::int64_t rows) { return keyStride(rows) / kChunk; }

std::int64_t Bfloat16Attention::valueSize(std::int64_t rows, std::int64_t depth) { return roundUp(rows, kChunk) * roundUp(depth, 16); }

std::int64_t Bfloat16Attention::valueChunks(std::int64_t rows) { return roundUp(rows, kChunk) / kChunk; }

#ifdef ATTENTION_KERNEL

namespace {

#define ATTENTION_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx512bf16")))

constexpr int kRows = static_cast<int>(Bfloat16Attention::kTileRows);

ATTENTION_TARGET inline __mmask16 firstLanes(std::int64_t n) {
    return static_cast<__mmask16>(n >= 16 ? 0xffff : (n > 0 ? (1u << n) - 1 : 0));
}

// Values [from, from + 16) of a row of `n` floats (zeros past n, or everywhere without a row).
ATTENTION_TARGET inline __m512 sixteen(const float* row, std::int64_t from, std::int64_t n) {
    return row ? _mm512_maskz_loadu_ps(firstLanes(n - from), row + from) : _mm512_setzero_ps();
}

// Asks for rows [first, last) of x (`n` floats each, `ld` apart) all at once: they were mostly
// just written by other threads, and fetched one after another their latencies would add up.
inline void prefetchRows(const float* x, std::int64_t ld, std::int64_t first, std::int64_t last, std::int64_t n) {
    for (std::int64_t r = first; r < last; ++r) {
        for (std::int64_t e = 0; e < n; e += 16) __builtin_prefetch(x + r * ld + e);
    }
}

}  // namespace

// Layout: blocks of 16 rows, in each for every pair of depth values e the 16 rows' pairs, so that
// one 64-byte load holds pair e of 16 rows (for 16 columns of scores) and a block is read straight
// through.
ATTENTION_TARGET void Bfloat16Attention::packKeys(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth,
                                                  std::int64_t chunk, std::uint16_t* packed) {
    const std::int64_t pairs = (depth + 1) / 2;
    thread_local std::vector<std::uint32_t> words;
    words.resize(static_cast<std::size_t>(16 * pairs));
    const __m512i across = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                              _mm512_set1_epi32(static_cast<int>(pairs)));
    prefetchRows(x, ld, chunk * kChunk, std::min(rows, (chunk + 1) * kChunk), depth);
    for (std::int64_t block = chunk * kChunk; block < (chunk + 1) * kChunk; block += 16) {
        // The block's rows as BF16 pairs, one row after another, then gathered pair by pair.
        for (std::int64_t r = 0; r < 16; ++r) {
            const float* row = block + r < rows ? x + (block + r) * ld : nullptr;
            auto* to = reinterpret_cast<std::uint16_t*>(words.data() + r * pairs);
            for (std::int64_t e = 0; e < 2 * pairs; e += 16) {
                _mm256_mask_storeu_epi16(to + e, firstLanes(2 * pairs - e), (__m256i)_mm512_cvtneps_pbh(sixteen(row, e, depth)));
            }
        }
        std::uint16_t* to = packed + (block / 16) * pairs * 32;
        for (std::int64_t e = 0; e < pairs; ++e) {
            const __m512i gathered = _mm512_i32gather_epi32(_mm512_add_epi32(across, _mm512_set1_epi32(static_cast<int>(e))), words.data(), 4);
            _mm512_storeu_si512(to + e * 32, gathered);
        }
    }
}

// Layout: for each pair of rows (keys), all columns as pairs, so that one 64-byte load holds 16
// columns of both rows.
ATTENTION_TARGET void Bfloat16Attention::packValues(const float* x, std::int64_t ld, std::int64_t rows, std::int64_t depth,
                                                    std::int64_t chunk, std::uint16_t* packed) {
    const std::int64_t padded = roundUp(depth, 16);
    // Element i of the lower half of a vector, then element i of the upper half.
    alignas(64) std::uint16_t order[32];
    for (int i = 0; i < 16; ++i) {
        order[2 * i] = static_cast<std::uint16_t>(i);
        order[2 * i + 1] = static_cast<std::uint16_t>(16 + i);
    }
    const __m512i interleave = _mm512_load_si512(order);
    prefetchRows(x, ld, chunk * kChunk, std::min(rows, (chunk + 1) * kChunk), depth);
    for (std::int64_t r = chunk * kChunk; r < (chunk + 1) * kChunk; r += 2) {
        const float* low = r < rows ? x + r * ld : nullptr;
        const float* high = r + 1 < rows ? x + (r + 1) * ld : nullptr;
        std::uint16_t* to = packed + r * padded;
        for (std::int64_t c = 0; c < padded; c += 16) {
            const __m512i both = (__m512i)_mm512_cvtne2ps_pbh(sixteen(high, c, depth), sixteen(low, c, depth));
            _mm512_storeu_si512(to + 2 * c, _mm512_permutexvar_epi16(interleave, both));
        }
    }
}

namespace {

// acc[r][v] = sum over pairs e of a[r] pair e · b pair e, columns 16 v ... 16 v + 15: rows of A
// `aStride` values apart, pair e of B's columns 16 v ... at b + e * bStride + v * vectorStride
// (32 values: 16 columns of 2). With `Half`, also half[r] for the 8 columns after the Vectors x 16
// (half the work of a whole vector where a row ends there, as at a depth of 24).
template <int Rows, int Vectors, bool Half = false>
ATTENTION_TARGET inline void dotTile(const std::uint16_t* a, std::int64_t aStride, const std::uint16_t* b, std::int64_t bStride,
                                     std::int64_t vectorStride, std::int64_t pairs, __m512 (&acc)[Rows][Vectors],
                                     __m256* half = nullptr) {
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) acc[r][v] = _mm512_setzero_ps();
        if constexpr (Half) half[r] = _mm256_setzero_ps();
    }
    for (std::int64_t e = 0; e < pairs; ++e) {
        __m512bh columns[Vectors];
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) columns[v] = (__m512bh)_mm512_loadu_si512(b + e * bStride + v * vectorStride);
        __m256bh halfColumns;
        if constexpr (Half) halfColumns = (__m256bh)_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + e * bStride + Vectors * vectorStride));
#pragma GCC unroll 8
        for (int r = 0; r < Rows; ++r) {
            std::int32_t word;
            std::memcpy(&word, a + r * aStride + 2 * e, sizeof word);
            const __m512i row = _mm512_set1_epi32(word);
#pragma GCC unroll 4
            for (int v = 0; v < Vectors; ++v) acc[r][v] = _mm512_dpbf16_ps(acc[r][v], (__m512bh)row, columns[v]);
            if constexpr (Half) half[r] = _mm256_dpbf16_ps(half[r], (__m256bh)_mm512_castsi512_si256(row), halfColumns);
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

// 2^t for t <= 0 (NaN passes through) as 2^n 2^f with |f| <= 1/2, 2^f by a polynomial of degree
// 3 fitted to its relative error (below 8e-5, a twenty-fifth of BF16's rounding of the result).
ATTENTION_TARGET inline __m512 exp2NonPositive(__m512 t) {
    // max(low, t) keeps t when t is NaN; below -150 the result is 0 either way.
    t = _mm512_max_ps(_mm512_set1_ps(-150.0f), t);
    const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 f = _mm512_sub_ps(t, n);
    __m512 p = _mm512_set1_ps(0.0551661718f);
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.242600409f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.693260932f));
    p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(0.999928829f));
    return _mm512_scalef_ps(p, n);
}

// The product of probabilities [kRows x 2 pairs] and packed values for the Vectors x 16 (and 8
// more with Half) value columns from `column`, rows `first` ... first + Rows, each divided by its
// sum as it is stored.
template <int Rows, int Vectors, bool Half>
ATTENTION_TARGET void weighValues(const Bfloat16Attention::Tile& t, const std::uint16_t* probabilities, std::int64_t probabilityStride,
                                  const float* inverseSums, int first, std::int64_t column) {
    const std::int64_t padded = roundUp(t.valueDepth, 16);
    __m512 acc[Rows][Vectors];
    __m256 half[Rows];
    dotTile<Rows, Vectors, Half>(probabilities + first * probabilityStride, probabilityStride, t.packedValues + 2 * column, 2 * padded,
                                 32, (t.keys + 1) / 2, acc, half);
#pragma GCC unroll 8
    for (int r = 0; r < Rows; ++r) {
        if (first + r >= t.rows) break;
        float* to = t.out + (first + r) * t.outStride + column;
        const __m512 inverse = _mm512_set1_ps(inverseSums[first + r]);
#pragma GCC unroll 4
        for (int v = 0; v < Vectors; ++v) {
            _mm512_mask_storeu_ps(to + 16 * v, firstLanes(t.valueDepth - column - 16 * v), _mm512_mul_ps(acc[r][v], inverse));
        }
        if constexpr (Half) {
            _mm256_mask_storeu_ps(to + 16 * Vectors, static_cast<__mmask8>(firstLanes(t.valueDepth - column - 16 * Vectors)),
                                  _mm256_mul_ps(half[r], _mm512_castps512_ps256(inverse)));
        }
    }
}

template <int Vectors, bool Half = false>
ATTENTION_TARGET void weighValueColumns(const Bfloat16Attention::Tile& t, const std::uint16_t* probabilities, std::int64_t stride,
                                        const float* inverseSums, std::int64_t column) {
    if constexpr (2 * Vectors + Half <= 5) {
        weighValues<kRows, Vectors, Half>(t, probabilities, stride, inverseSums, 0, column);
    } else {
        weighValues<kRows / 2, Vectors, Half>(t, probabilities, stride, inverseSums, 0, column);
        if (t.rows > kRows / 2) weighValues<kRows / 2, Vectors, Half>(t, probabilities, stride, inverseSums, kRows / 2, column);
    }
}

// Scores of the tile's rows for the Vectors x 16 keys from column c (packed in blocks of 16).
template <int Vectors>
ATTENTION_TARGET inline void keyScores(const std::uint16_t* queries, std::int64_t padded, const std::uint16_t* keys, std::int64_t pairs,
                                       float* scores, std::int64_t rowStride, std::int64_t c) {
    __m512 acc[kRows][Vectors];
    dotTile<kRows, Vectors>(queries, padded, keys + (c / 16) * pairs * 32, 32, pairs * 32, pairs, acc);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
#pragma GCC unroll 2
        for (int v = 0; v < Vectors; ++v) _mm512_storeu_ps(scores + r * rowStride + c + 16 * v, acc[r][v]);
    }
}

// Position scores for the Vectors x 16 positions from column c of the band, added to row r's
// scores from offset[r] columns before c.
template <int Vectors>
ATTENTION_TARGET inline void positionScores(const std::uint16_t* queries, std::int64_t padded, const std::uint16_t* positions,
                                            std::int64_t pairs, const std::int64_t* offset, float* scores, std::int64_t rowStride,
                                            std::int64_t c) {
    __m512 acc[kRows][Vectors];
    dotTile<kRows, Vectors>(queries, padded, positions + (c / 16) * pairs * 32, 32, pairs * 32, pairs, acc);
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
        float* to = scores + r * rowStride + c - offset[r];
#pragma GCC unroll 2
        for (int v = 0; v < Vectors; ++v) _mm512_storeu_ps(to + 16 * v, _mm512_add_ps(_mm512_loadu_ps(to + 16 * v), acc[r][v]));
    }
}

ATTENTION_TARGET void attendTile(const Bfloat16Attention::Tile& t) {
    const std::int64_t S = t.keys, pairs = (t.depth + 1) / 2, padded = 2 * pairs;
    const bool positional = t.positionQuery != nullptr;
    // The tile's band of position columns: from the least shift to the greatest plus the keys.
    // It starts at a whole block of 16 packed rows.
    std::int64_t low = 0, spread = 0;
    if (positional) {
        low = *std::min_element(t.shift, t.shift + t.rows) / 16 * 16;
        spread = *std::max_element(t.shift, t.shift + t.rows) - low;
    }
    // A row of scores keeps a margin on both sides: the position scores of a row are added from
    // (its shift - low) columns before its first score, in whole steps of 32 columns.
    const std::int64_t margin = roundUp(spread, 16);
    const std::int64_t rowStride = margin + roundUp(S + spread, 32) + 32;
    thread_local std::vector<float> scoreRows;
    thread_local std::vector<std::uint16_t> queries, probabilities;
    const std::int64_t probabilityStride = roundUp(S, 32);
    scoreRows.resize(static_cast<std::size_t>(kRows * rowStride));
    queries.resize(static_cast<std::size_t>(kRows * padded));
    probabilities.resize(static_cast<std::size_t>(kRows * probabilityStride));
    float* scores = scoreRows.data() + margin;

    // Steps of 32 columns, the last of 16 where no more are left.
    queryRows(t.query, t.queryStride, t.queryBias, t.rows, t.depth, padded, queries.data());
    for (std::int64_t c = 0; c < S; c += 32) {
        if (S - c > 16) keyScores<2>(queries.data(), padded, t.packedKeys, pairs, scores, rowStride, c);
        else keyScores<1>(queries.data(), padded, t.packedKeys, pairs, scores, rowStride, c);
    }
    if (positional) {
        queryRows(t.positionQuery, t.positionQueryStride, t.positionBias, t.rows, t.depth, padded, queries.data());
        std::int64_t offset[kRows];
        for (int r = 0; r < kRows; ++r) offset[r] = r < t.rows ? t.shift[r] - low : 0;
        const std::uint16_t* positions = t.packedPositions + (low / 16) * pairs * 32;
        for (std::int64_t c = 0; c < S + spread; c += 32) {
            if (S + spread - c > 16) positionScores<2>(queries.data(), padded, positions, pairs, offset, scores, rowStride, c);
            else positionScores<1>(queries.data(), padded, positions, pairs, offset, scores, rowStride, c);
        }
    }
    // Softmax of each row into BF16 probabilities, left unnormalised (each at most 1): the sums
    // divide the products' rows instead.
    // e^(scale x - top) = 2^(x scale log2 e - top log2 e).
    float inverseSums[kRows];
    const float toBase2 = t.scale * 1.44269504088896341f;
    const __m512 factor = _mm512_set1_ps(toBase2);
    const std::int64_t whole = S / 16 * 16;
    for (int r = 0; r < kRows; ++r) {
        std::uint16_t* to = probabilities.data() + r * probabilityStride;
        if (r >= t.rows) {
            std::fill(to, to + probabilityStride, std::uint16_t{0});
            continue;
        }
        const float* row = scores + r * rowStride;
        // The greatest scaled score: the greatest score times a positive scale, else the least.
        const bool positive = t.scale > 0.0f;
        __m512 most = _mm512_set1_ps(positive ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
        __m512 most2 = most;  // every other vector, so that each step waits for only every other one
        std::int64_t j = 0;
        for (; j + 32 <= S; j += 32) {
            if (positive) {
                most = _mm512_max_ps(most, _mm512_loadu_ps(row + j));
                most2 = _mm512_max_ps(most2, _mm512_loadu_ps(row + j + 16));
            } else {
                most = _mm512_min_ps(most, _mm512_loadu_ps(row + j));
                most2 = _mm512_min_ps(most2, _mm512_loadu_ps(row + j + 16));
            }
        }
        for (; j < S; j += 16) {
            const __mmask16 in = firstLanes(S - j);
            const __m512 x = _mm512_maskz_loadu_ps(in, row + j);
            most = positive ? _mm512_mask_max_ps(most, in, most, x) : _mm512_mask_min_ps(most, in, most, x);
        }
        const float top = positive ? _mm512_reduce_max_ps(_mm512_max_ps(most, most2)) : _mm512_reduce_min_ps(_mm512_min_ps(most, most2));
        const __m512 shift = _mm512_set1_ps(top * toBase2);
        __m512 sum = _mm512_setzero_ps();
        for (std::int64_t j = 0; j < whole; j += 16) {
            const __m512 e = exp2NonPositive(_mm512_fmsub_ps(_mm512_loadu_ps(row + j), factor, shift));
            sum = _mm512_add_ps(sum, e);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + j), (__m256i)_mm512_cvtneps_pbh(e));
        }
        for (std::int64_t j = whole; j < probabilityStride; j += 16) {
            const __mmask16 in = firstLanes(S - j);
            const __m512 e = _mm512_maskz_mov_ps(in, exp2NonPositive(_mm512_fmsub_ps(_mm512_maskz_loadu_ps(in, row + j), factor, shift)));
            sum = _mm512_add_ps(sum, e);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + j), (__m256i)_mm512_cvtneps_pbh(e));
        }
        inverseSums[r] = 1.0f / _mm512_reduce_add_ps(sum);
    }
    for (std::int64_t column = 0; column < t.valueDepth; column += 64) {
        // Whole vectors of 16 columns, and half a one where the columns end 8 or fewer past them.
        const std::int64_t left = t.valueDepth - column;
        const std::int64_t vectors = std::min<std::int64_t>(4, left / 16 + (left % 16 > 8 || left < 16));
        const bool half = left < 64 && left > 16 && left % 16 != 0 && left % 16 <= 8;
        const float* sums = inverseSums;
        const std::uint16_t* weights = probabilities.data();
        switch (vectors * 2 + half) {
        case 2: weighValueColumns<1>(t, weights, probabilityStride, sums, column); break;
        case 3: weighValueColumns<1, true>(t, weights, probabilityStride, sums, column); break;
        case 4: weighValueColumns<2>(t, weights, probabilityStride, sums, column); break;
        case 5: weighValueColumns<2, true>(t, weights, probabilityStride, sums, column); break;
        case 6: weighValueColumns<3>(t, weights, probabilityStride, sums, column); break;
        case 7: weighValueColumns<3, true>(t, weights, probabilityStride, sums, column); break;
        default: weighValueColumns<4>(t, weights, probabilityStride, sums, column); break;
        }
    }
}

}  // namespace

bool Bfloat16Attention::available() {
    return Cpu::features().avx512Bf16();
}

void Bfloat16Attention::attend(const Tile& tile) { attendTile(tile); }

#else

bool Bfloat16Attention::available() { return false; }

void Bfloat16Attention::packKeys(const float*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::uint16_t*) {}

void Bfloat16Attention::packValues(const float*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::uint16_t*) {}

void Bfloat16Attention::attend(const Tile&) {}

#endif

}  // namespace compute
