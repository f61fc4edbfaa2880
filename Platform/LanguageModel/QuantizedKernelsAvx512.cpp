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

}  // namespace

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
