// Built with AVX-512 (F, BW, VL, VNNI) enabled; called only after detail::cpuHasAvx512Vnni() said yes.
// Weights: 4-bit codes in groups of 64, rows a multiple of 128 long. Two groups are handled per
// 512-bit step; up to four tokens share each unpacked step.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/LanguageModel/QuantizedKernels.hpp"

namespace languagemodel::detail {
namespace {

constexpr int maxBlocks = 1024;  // rows of up to 65536 elements
// How far ahead the weights are requested: enough rows to cover the memory latency of one token.
constexpr int prefetchRows = 24;

// Converts `count` scales (or biases) of one row to float.
void rowToFloat(const std::uint8_t* base, std::size_t first, int count, QuantizedWeights::ScaleType type, float* out) {
    int i = 0;
    switch (type) {
    case QuantizedWeights::ScaleType::f16:
        for (; i + 16 <= count; i += 16) {
            _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2 * (first + i)))));
        }
        for (; i < count; ++i) {
            std::uint16_t h;
            std::memcpy(&h, base + 2 * (first + i), 2);
            out[i] = _cvtsh_ss(h);
        }
        break;
    case QuantizedWeights::ScaleType::bf16:
        for (; i + 16 <= count; i += 16) {
            const __m512i wide = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 2 * (first + i))));
            _mm512_storeu_ps(out + i, _mm512_castsi512_ps(_mm512_slli_epi32(wide, 16)));
        }
        for (; i < count; ++i) {
            std::uint16_t h;
            std::memcpy(&h, base + 2 * (first + i), 2);
            const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
        break;
    case QuantizedWeights::ScaleType::f32:
        std::memcpy(out, base + 4 * first, sizeof(float) * count);
        break;
    }
}

template <int Tokens>
void rowTimesTokens(const std::uint8_t* row, const float* scales, const float* biases, int blocks,
                    const QuantizedActivation* const* activations, float* const* outputs) {
    // Per token: the product of each group's weight scale and activation scale, and the bias term.
    alignas(64) float combined[Tokens][maxBlocks + 16];
    float biasTerms[Tokens];
    for (int t = 0; t < Tokens; ++t) {
        const float* d = activations[t]->scales.data();
        const float* sums = activations[t]->sums.data();
        __m512 bias = _mm512_setzero_ps();
        int k = 0;
        for (; k + 16 <= blocks; k += 16) {
            _mm512_store_ps(combined[t] + k, _mm512_mul_ps(_mm512_loadu_ps(scales + k), _mm512_loadu_ps(d + k)));
            bias = _mm512_fmadd_ps(_mm512_loadu_ps(biases + k), _mm512_loadu_ps(sums + k), bias);
        }
        float tail = 0.0f;
        for (; k < blocks; ++k) {
            combined[t][k] = scales[k] * d[k];
            tail += biases[k] * sums[k];
        }
        biasTerms[t] = _mm512_reduce_add_ps(bias) + tail;
    }

    const __m512i lowNibbles = _mm512_set1_epi8(0x0F);
    __m512 accumulators[Tokens];
    for (int t = 0; t < Tokens; ++t) accumulators[t] = _mm512_setzero_ps();
    // Each step takes two groups: lanes 0-7 need the first group's factor, lanes 8-15 the
    // second's. Eight steps share one load of sixteen factors per token.
    const int pairs = blocks / 2;
    for (int base = 0; base < pairs; base += 8) {
        __m512 factors[Tokens];
        for (int t = 0; t < Tokens; ++t) factors[t] = _mm512_load_ps(combined[t] + 2 * base);
        const int steps = std::min(8, pairs - base);
        for (int step = 0; step < steps; ++step) {
            const int p = base + step;
            const __m512i packed = _mm512_loadu_si512(row + p * 64);
            const __m512i low = _mm512_and_si512(packed, lowNibbles);
            const __m512i high = _mm512_and_si512(_mm512_srli_epi16(packed, 4), lowNibbles);
            const __m512i index = _mm512_set_epi32(2 * step + 1, 2 * step + 1, 2 * step + 1, 2 * step + 1, 2 * step + 1,
                                                   2 * step + 1, 2 * step + 1, 2 * step + 1, 2 * step, 2 * step, 2 * step,
                                                   2 * step, 2 * step, 2 * step, 2 * step, 2 * step);
            for (int t = 0; t < Tokens; ++t) {
                const std::int8_t* x = activations[t]->values.data() + static_cast<std::size_t>(p) * 128;
                __m512i dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), low, _mm512_loadu_si512(x));
                dot = _mm512_dpbusd_epi32(dot, high, _mm512_loadu_si512(x + 64));
                accumulators[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), _mm512_permutexvar_ps(index, factors[t]), accumulators[t]);
            }
        }
    }
    for (int t = 0; t < Tokens; ++t) *outputs[t] = _mm512_reduce_add_ps(accumulators[t]) + biasTerms[t];
}

// The prompt product works on panels of 32 rows, unpacked once into bytes and reused by every
// token. In a panel, the 64 elements of block j of every row become 16 steps of two 512-bit
// vectors; lane i of step m holds the four codes of row i (second vector: row 16 + i) that meet
// the m-th four bytes of the token's prepared block (evens first, then odds). One broadcast of
// those four activation bytes then feeds sixteen rows at once, and a block's integer sums need no
// horizontal reduction: they are scaled and added lane by lane.
constexpr int panelRows = 32;

struct Panel {
    std::vector<std::uint8_t> codes;  // blocks * 16 steps * 32 rows * 4 bytes
    std::vector<float> scales;        // blocks * 32: weight scale of each row's block
    std::vector<float> biases;        // blocks * 32
};

// Unpacks rows [first, first + count) (count <= 32; missing rows are zero) into `panel`.
void packPanel(const QuantizedWeights& w, int first, int count, Panel& panel) {
    const int blocks = w.cols / 64;
    const int groups = w.cols / w.groupSize;
    const int blocksPerGroup = w.groupSize / 64;
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    panel.codes.resize(static_cast<std::size_t>(blocks) * 16 * panelRows * 4);
    panel.scales.resize(static_cast<std::size_t>(blocks) * panelRows);
    panel.biases.resize(static_cast<std::size_t>(blocks) * panelRows);
    alignas(64) float rowScales[maxBlocks];
    alignas(64) float rowBiases[maxBlocks];
    for (int i = 0; i < panelRows; ++i) {
        if (i < count) {
            rowToFloat(w.scales, static_cast<std::size_t>(first + i) * groups, groups, w.scaleType, rowScales);
            rowToFloat(w.biases, static_cast<std::size_t>(first + i) * groups, groups, w.scaleType, rowBiases);
        }
        for (int j = 0; j < blocks; ++j) {
            panel.scales[static_cast<std::size_t>(j) * panelRows + i] = i < count ? rowScales[j / blocksPerGroup] : 0.0f;
            panel.biases[static_cast<std::size_t>(j) * panelRows + i] = i < count ? rowBiases[j / blocksPerGroup] : 0.0f;
        }
    }
    // Per block and sixteen rows: an 8 x 8 transpose of the rows' packed 32-bit words (rows i and
    // 8 + i share a register, one in each half), then the low and high nibbles of transposed word
    // q are steps q and 8 + q.
    const __m512i lowNibbles = _mm512_set1_epi8(0x0F);
    const __m512i lowHalves = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
    const __m512i highHalves = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    std::uint8_t* out = panel.codes.data();
    for (int half = 0; half < panelRows / 16; ++half) {
        const std::uint8_t* rowStart[16];
        for (int i = 0; i < 16; ++i) {
            const int row = half * 16 + i;
            rowStart[i] = row < count ? w.packed + rowBytes * (first + row) : nullptr;
        }
        for (int j = 0; j < blocks; ++j) {
            __m512i r[8];
            for (int i = 0; i < 8; ++i) {
                const __m256i a = rowStart[i] ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowStart[i] + j * 32)) : _mm256_setzero_si256();
                const __m256i b = rowStart[i + 8] ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowStart[i + 8] + j * 32)) : _mm256_setzero_si256();
                r[i] = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
            }
            __m512i t[8], u[8];
            for (int i = 0; i < 4; ++i) {
                t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
            }
            for (int i = 0; i < 2; ++i) {
                u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
                u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
                u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
                u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
            }
            // u[k] (k < 4) holds word k of rows 0-3 then word k + 4 of rows 0-3 in each half; u[4 + k] the same for rows 4-7.
            std::uint8_t* block = out + static_cast<std::size_t>(j) * 16 * panelRows * 4 + half * 64;
            for (int k = 0; k < 4; ++k) {
                const __m512i words[2] = {_mm512_permutex2var_epi64(u[k], lowHalves, u[4 + k]),
                                          _mm512_permutex2var_epi64(u[k], highHalves, u[4 + k])};
                for (int e = 0; e < 2; ++e) {
                    const int q = k + 4 * e;
                    _mm512_storeu_si512(block + q * 128, _mm512_and_si512(words[e], lowNibbles));
                    _mm512_storeu_si512(block + (8 + q) * 128, _mm512_and_si512(_mm512_srli_epi16(words[e], 4), lowNibbles));
                }
            }
        }
    }
}

inline __m512i broadcastWord(const std::int8_t* p) {
    std::int32_t word;
    std::memcpy(&word, p, 4);
    return _mm512_set1_epi32(word);
}

// Tokens x the 32 rows of a panel. Every token's numbers are computed by the same sequence of
// operations whatever `Tokens` is, so a prompt gives the same result however it is split.
template <int Tokens>
void panelTimesTokens(const Panel& panel, int blocks, const QuantizedActivation* const* activations, float* const* outputs,
                      int rows) {
    __m512 sums[Tokens][2];
    for (int t = 0; t < Tokens; ++t) sums[t][0] = sums[t][1] = _mm512_setzero_ps();
    const std::uint8_t* codes = panel.codes.data();
    for (int j = 0; j < blocks; ++j) {
        __m512i dots[Tokens][2];
        for (int t = 0; t < Tokens; ++t) dots[t][0] = dots[t][1] = _mm512_setzero_si512();
        const std::uint8_t* step = codes + static_cast<std::size_t>(j) * 16 * panelRows * 4;
        const std::int8_t* x[Tokens];
        for (int t = 0; t < Tokens; ++t) x[t] = activations[t]->values.data() + QuantizedActivation::evensOffset(j);
        // Steps 0-7 meet the evens, 8-15 the odds, which start 64 bytes further on.
        for (int half = 0; half < 2; ++half) {
#pragma GCC unroll 8
            for (int m = 0; m < 8; ++m) {
                const __m512i first = _mm512_loadu_si512(step + (half * 8 + m) * 128);
                const __m512i second = _mm512_loadu_si512(step + (half * 8 + m) * 128 + 64);
                for (int t = 0; t < Tokens; ++t) {
                    const __m512i word = broadcastWord(x[t] + half * 64 + 4 * m);
                    dots[t][0] = _mm512_dpbusd_epi32(dots[t][0], first, word);
                    dots[t][1] = _mm512_dpbusd_epi32(dots[t][1], second, word);
                }
            }
        }
        const float* s = panel.scales.data() + static_cast<std::size_t>(j) * panelRows;
        const float* b = panel.biases.data() + static_cast<std::size_t>(j) * panelRows;
        const __m512 scales[2] = {_mm512_loadu_ps(s), _mm512_loadu_ps(s + 16)};
        const __m512 biases[2] = {_mm512_loadu_ps(b), _mm512_loadu_ps(b + 16)};
        for (int t = 0; t < Tokens; ++t) {
            const __m512 d = _mm512_set1_ps(activations[t]->scales[j]);
            const __m512 total = _mm512_set1_ps(activations[t]->sums[j]);
            for (int h = 0; h < 2; ++h) {
                sums[t][h] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dots[t][h]), _mm512_mul_ps(scales[h], d), sums[t][h]);
                sums[t][h] = _mm512_fmadd_ps(biases[h], total, sums[t][h]);
            }
        }
    }
    const __mmask16 lowMask = rows >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << rows) - 1u);
    const __mmask16 highMask = rows >= 32 ? 0xFFFF : rows <= 16 ? 0 : static_cast<__mmask16>((1u << (rows - 16)) - 1u);
    for (int t = 0; t < Tokens; ++t) {
        _mm512_mask_storeu_ps(outputs[t], lowMask, sums[t][0]);
        _mm512_mask_storeu_ps(outputs[t] + 16, highMask, sums[t][1]);
    }
}

}  // namespace

void matMulPanelsAvx512(const QuantizedWeights& w, const QuantizedActivation* activations, int count, float* y,
                        int rowBegin, int rowEnd) {
    thread_local Panel panel;
    const int blocks = w.cols / 64;
    constexpr int tokensPerStep = 4;
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    const int steps = (count + tokensPerStep - 1) / tokensPerStep;
    for (int first = rowBegin; first < rowEnd; first += panelRows) {
        const int rows = std::min(panelRows, rowEnd - first);
        packPanel(w, first, rows, panel);
        // The rows after this panel are most likely the next to be unpacked, by this thread or
        // another: while the tokens meet this panel, their codes are brought from memory a slice
        // per step.
        const int ahead = std::max(0, std::min(panelRows, w.rows - (first + panelRows)));
        const std::uint8_t* next = w.packed + rowBytes * (first + panelRows);
        const std::size_t lines = (rowBytes * ahead + 63) / 64;
        const std::size_t linesPerStep = (lines + steps - 1) / steps;
        for (int t = 0; t < count; t += tokensPerStep) {
            const std::size_t firstLine = static_cast<std::size_t>(t / tokensPerStep) * linesPerStep;
            for (std::size_t line = firstLine; line < std::min(lines, firstLine + linesPerStep); ++line) {
                _mm_prefetch(reinterpret_cast<const char*>(next + line * 64), _MM_HINT_T1);
            }
            const int n = std::min(tokensPerStep, count - t);
            const QuantizedActivation* group[tokensPerStep];
            float* outputs[tokensPerStep];
            for (int i = 0; i < n; ++i) {
                group[i] = &activations[t + i];
                outputs[i] = y + static_cast<std::size_t>(t + i) * w.rows + first;
            }
            switch (n) {
            case 4: panelTimesTokens<4>(panel, blocks, group, outputs, rows); break;
            case 3: panelTimesTokens<3>(panel, blocks, group, outputs, rows); break;
            case 2: panelTimesTokens<2>(panel, blocks, group, outputs, rows); break;
            default: panelTimesTokens<1>(panel, blocks, group, outputs, rows); break;
            }
        }
    }
}

void matMul4Avx512(const QuantizedWeights& w, const QuantizedActivation* activations, int count, float* y, int rowBegin,
                   int rowEnd) {
    const int blocks = w.cols / 64;
    const int rows = rowEnd - rowBegin;
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    std::vector<float> scales(static_cast<std::size_t>(rows) * blocks);
    std::vector<float> biases(static_cast<std::size_t>(rows) * blocks);
    for (int r = rowBegin; r < rowEnd; ++r) {
        rowToFloat(w.scales, static_cast<std::size_t>(r) * blocks, blocks, w.scaleType, scales.data() + static_cast<std::size_t>(r - rowBegin) * blocks);
        rowToFloat(w.biases, static_cast<std::size_t>(r) * blocks, blocks, w.scaleType, biases.data() + static_cast<std::size_t>(r - rowBegin) * blocks);
    }
    // Tokens in fours outside, rows inside: the rows' weights and four tokens' activations stay in
    // the nearest caches while every pairing of them is computed.
    for (int t = 0; t < count; t += 4) {
        const QuantizedActivation* group[4];
        const int n = std::min(4, count - t);
        for (int i = 0; i < n; ++i) group[i] = &activations[t + i];
        for (int r = rowBegin; r < rowEnd; ++r) {
            const std::uint8_t* row = w.packed + rowBytes * r;
            if (t == 0 && r + prefetchRows < w.rows) {
                // The weights stream from memory once; ask for the row after next while this one computes.
                const std::uint8_t* ahead = row + prefetchRows * rowBytes;
                for (std::size_t offset = 0; offset < rowBytes; offset += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + offset), _MM_HINT_T0);
            }
            float* outputs[4];
            for (int i = 0; i < n; ++i) outputs[i] = y + static_cast<std::size_t>(t + i) * w.rows + r;
            const float* s = scales.data() + static_cast<std::size_t>(r - rowBegin) * blocks;
            const float* b = biases.data() + static_cast<std::size_t>(r - rowBegin) * blocks;
            switch (n) {
            case 4: rowTimesTokens<4>(row, s, b, blocks, group, outputs); break;
            case 3: rowTimesTokens<3>(row, s, b, blocks, group, outputs); break;
            case 2: rowTimesTokens<2>(row, s, b, blocks, group, outputs); break;
            default: rowTimesTokens<1>(row, s, b, blocks, group, outputs); break;
            }
        }
    }
}

}  // namespace languagemodel::detail
