// Built with AVX2, FMA and F16C enabled; called only after detail::cpuHasAvx2() said yes.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/LanguageModel/QuantizedKernels.hpp"

namespace languagemodel::detail {
namespace {

template <QuantizedWeights::ScaleType type>
inline float scaleAt(const std::uint8_t* base, std::size_t index) {
    if constexpr (type == QuantizedWeights::ScaleType::f32) {
        float f;
        std::memcpy(&f, base + 4 * index, 4);
        return f;
    } else {
        std::uint16_t h;
        std::memcpy(&h, base + 2 * index, 2);
        if constexpr (type == QuantizedWeights::ScaleType::f16) {
            return _cvtsh_ss(h);
        } else {
            const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
    }
}

inline float horizontalSum(__m256 v) {
    const __m128 sum4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 sum2 = _mm_add_ps(sum4, _mm_movehl_ps(sum4, sum4));
    return _mm_cvtss_f32(_mm_add_ss(sum2, _mm_shuffle_ps(sum2, sum2, 1)));
}

template <QuantizedWeights::ScaleType type>
void matVec4(const QuantizedWeights& w, const QuantizedActivation& a, float* y, int rowBegin, int rowEnd) {
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    const int blocks = w.cols / 64;
    const int blocksPerGroup = w.groupSize / 64;
    const int groups = w.cols / w.groupSize;
    const __m256i lowNibbles = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.packed + rowBytes * r;
        const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
        __m256 accumulator = _mm256_setzero_ps();
        float biasTerm = 0.0f;
        for (int j = 0; j < blocks; ++j) {
            const std::size_t g = groupBase + j / blocksPerGroup;
            const float s = scaleAt<type>(w.scales, g);
            const float b = scaleAt<type>(w.biases, g);
            const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j * 32));
            const __m256i low = _mm256_and_si256(packed, lowNibbles);
            const __m256i high = _mm256_and_si256(_mm256_srli_epi16(packed, 4), lowNibbles);
            const __m256i evens = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.values.data() + QuantizedActivation::evensOffset(j)));
            const __m256i odds = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.values.data() + QuantizedActivation::oddsOffset(j)));
            const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(low, evens), _mm256_maddubs_epi16(high, odds));
            const __m256i dot = _mm256_madd_epi16(pairs, ones);
            accumulator = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot), _mm256_set1_ps(s * a.scales[j]), accumulator);
            biasTerm += b * a.sums[j];
        }
        y[r] = horizontalSum(accumulator) + biasTerm;
    }
}

template <QuantizedWeights::ScaleType type>
void dequantize4(const QuantizedWeights& w, int rowBegin, int rowEnd, float* out) {
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    const int groups = w.cols / w.groupSize;
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.packed + rowBytes * r;
        float* o = out + static_cast<std::size_t>(r - rowBegin) * w.cols;
        for (int g = 0; g < groups; ++g) {
            const __m256 s = _mm256_set1_ps(scaleAt<type>(w.scales, static_cast<std::size_t>(r) * groups + g));
            const __m256 b = _mm256_set1_ps(scaleAt<type>(w.biases, static_cast<std::size_t>(r) * groups + g));
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; k += 32) {
                const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k / 2));
                const __m128i low = _mm_and_si128(packed, lowNibbles);
                const __m128i high = _mm_and_si128(_mm_srli_epi16(packed, 4), lowNibbles);
                const __m128i first = _mm_unpacklo_epi8(low, high);   // elements k .. k+15
                const __m128i second = _mm_unpackhi_epi8(low, high);  // elements k+16 .. k+31
                const __m128i parts[4] = {first, _mm_srli_si128(first, 8), second, _mm_srli_si128(second, 8)};
                for (int p = 0; p < 4; ++p) {
                    const __m256 q = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(parts[p]));
                    _mm256_storeu_ps(o + k + 8 * p, _mm256_fmadd_ps(q, s, b));
                }
            }
        }
    }
}

// The prompt product works on panels of 16 rows, unpacked once into bytes and reused by every
// token. In a panel, the 64 elements of block j of every row become 16 steps of two 256-bit
// vectors; lane i of step m holds the four codes of row i (second vector: row 8 + i) that meet the
// m-th four bytes of the token's prepared block (evens first, then odds), so one broadcast of those
// four bytes feeds eight rows at once.
constexpr int panelRows = 16;

struct Panel {
    std::vector<std::uint8_t> codes;  // blocks * 16 steps * 16 rows * 4 bytes
    std::vector<float> scales;        // blocks * 16: weight scale of each row's block
    std::vector<float> biases;        // blocks * 16
};

// Unpacks rows [first, first + count) (count <= 16; missing rows are zero) into `panel`.
template <QuantizedWeights::ScaleType type>
void packPanel(const QuantizedWeights& w, int first, int count, Panel& panel) {
    const int blocks = w.cols / 64;
    const int groups = w.cols / w.groupSize;
    const int blocksPerGroup = w.groupSize / 64;
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    panel.codes.resize(static_cast<std::size_t>(blocks) * 16 * panelRows * 4);
    panel.scales.resize(static_cast<std::size_t>(blocks) * panelRows);
    panel.biases.resize(static_cast<std::size_t>(blocks) * panelRows);
    for (int i = 0; i < panelRows; ++i) {
        for (int j = 0; j < blocks; ++j) {
            const std::size_t g = static_cast<std::size_t>(first + i) * groups + j / blocksPerGroup;
            panel.scales[static_cast<std::size_t>(j) * panelRows + i] = i < count ? scaleAt<type>(w.scales, g) : 0.0f;
            panel.biases[static_cast<std::size_t>(j) * panelRows + i] = i < count ? scaleAt<type>(w.biases, g) : 0.0f;
        }
    }
    // Per block and eight rows: an 8 x 8 transpose of the rows' packed 32-bit words, then the low
    // and high nibbles of transposed word q are steps q and 8 + q.
    const __m256i lowNibbles = _mm256_set1_epi8(0x0F);
    std::uint8_t* out = panel.codes.data();
    for (int half = 0; half < panelRows / 8; ++half) {
        const std::uint8_t* rowStart[8];
        for (int i = 0; i < 8; ++i) {
            const int row = half * 8 + i;
            rowStart[i] = row < count ? w.packed + rowBytes * (first + row) : nullptr;
        }
        for (int j = 0; j < blocks; ++j) {
            __m256i r[8], t[8], u[8];
            for (int i = 0; i < 8; ++i) {
                r[i] = rowStart[i] ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rowStart[i] + j * 32)) : _mm256_setzero_si256();
            }
            for (int i = 0; i < 4; ++i) {
                t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
                t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
            }
            for (int i = 0; i < 2; ++i) {
                u[4 * i] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
                u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
                u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
                u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
            }
            // u[k] (k < 4) holds word k of rows 0-3, then word k + 4 of rows 0-3; u[4 + k] the same for rows 4-7.
            std::uint8_t* block = out + static_cast<std::size_t>(j) * 16 * panelRows * 4 + half * 32;
            for (int k = 0; k < 4; ++k) {
                const __m256i words[2] = {_mm256_permute2x128_si256(u[k], u[4 + k], 0x20),
                                          _mm256_permute2x128_si256(u[k], u[4 + k], 0x31)};
                for (int e = 0; e < 2; ++e) {
                    const int q = k + 4 * e;
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + q * 64), _mm256_and_si256(words[e], lowNibbles));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + (8 + q) * 64),
                                        _mm256_and_si256(_mm256_srli_epi16(words[e], 4), lowNibbles));
                }
            }
        }
    }
}

inline __m256i broadcastWord(const std::int8_t* p) {
    std::int32_t word;
    std::memcpy(&word, p, 4);
    return _mm256_set1_epi32(word);
}

// Eight steps of a block for every token, summed in 16 bits.
template <int Tokens>
__attribute__((always_inline)) inline void eightSteps(const std::uint8_t* step, const std::int8_t* const* x, int offset,
                                                      __m256i (&pairs)[Tokens][2]) {
    for (int t = 0; t < Tokens; ++t) pairs[t][0] = pairs[t][1] = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
        const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(step + m * 64));
        const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(step + m * 64 + 32));
        for (int t = 0; t < Tokens; ++t) {
            const __m256i word = broadcastWord(x[t] + offset + 4 * m);
            pairs[t][0] = _mm256_add_epi16(pairs[t][0], _mm256_maddubs_epi16(first, word));
            pairs[t][1] = _mm256_add_epi16(pairs[t][1], _mm256_maddubs_epi16(second, word));
            // Keeps the compiler from regrouping the sums, which runs it out of registers.
            asm("" : "+x"(pairs[t][0]), "+x"(pairs[t][1]));
        }
    }
}

// Tokens x the 16 rows of a panel. Every token's numbers come from the same sequence of
// operations whatever `Tokens` is, so a prompt gives the same result however it is split.
// Products of a code (at most 15) and an activation byte (at most 127 in size) summed in pairs
// stay below 3810, so eight steps add up in 16 bits before widening.
template <int Tokens>
void panelTimesTokens(const Panel& panel, int blocks, const QuantizedActivation* const* activations, float* const* outputs,
                      int rows) {
    alignas(32) float sums[Tokens][2][8] = {};
    const __m256i ones = _mm256_set1_epi16(1);
    for (int j = 0; j < blocks; ++j) {
        const std::uint8_t* step = panel.codes.data() + static_cast<std::size_t>(j) * 16 * panelRows * 4;
        const std::int8_t* x[Tokens];
        for (int t = 0; t < Tokens; ++t) x[t] = activations[t]->values.data() + QuantizedActivation::evensOffset(j);
        __m256i dots[Tokens][2], pairs[Tokens][2];
        eightSteps<Tokens>(step, x, 0, pairs);
        for (int t = 0; t < Tokens; ++t) {
            for (int h = 0; h < 2; ++h) dots[t][h] = _mm256_madd_epi16(pairs[t][h], ones);
        }
        // The odds: eight steps further on in the panel, 64 bytes further on in the activation.
        eightSteps<Tokens>(step + 8 * 64, x, 64, pairs);
        for (int t = 0; t < Tokens; ++t) {
            for (int h = 0; h < 2; ++h) dots[t][h] = _mm256_add_epi32(dots[t][h], _mm256_madd_epi16(pairs[t][h], ones));
        }
        const float* s = panel.scales.data() + static_cast<std::size_t>(j) * panelRows;
        const float* b = panel.biases.data() + static_cast<std::size_t>(j) * panelRows;
        for (int t = 0; t < Tokens; ++t) {
            const __m256 d = _mm256_set1_ps(activations[t]->scales[j]);
            const __m256 total = _mm256_set1_ps(activations[t]->sums[j]);
            for (int h = 0; h < 2; ++h) {
                __m256 sum = _mm256_load_ps(sums[t][h]);
                sum = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots[t][h]), _mm256_mul_ps(_mm256_loadu_ps(s + 8 * h), d), sum);
                sum = _mm256_fmadd_ps(_mm256_loadu_ps(b + 8 * h), total, sum);
                _mm256_store_ps(sums[t][h], sum);
            }
        }
    }
    for (int t = 0; t < Tokens; ++t) std::memcpy(outputs[t], &sums[t][0][0], sizeof(float) * rows);
}

template <QuantizedWeights::ScaleType type>
void matMulPanels(const QuantizedWeights& w, const QuantizedActivation* activations, int count, float* y, int rowBegin,
                  int rowEnd) {
    thread_local Panel panel;
    const int blocks = w.cols / 64;
    constexpr int tokensPerStep = 2;
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) / 2;
    const int steps = (count + tokensPerStep - 1) / tokensPerStep;
    for (int first = rowBegin; first < rowEnd; first += panelRows) {
        const int rows = std::min(panelRows, rowEnd - first);
        packPanel<type>(w, first, rows, panel);
        // The rows after this panel are most likely the next to be unpacked: while the tokens meet
        // this panel, their codes are brought from memory a slice per step.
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
            if (n == 2) panelTimesTokens<2>(panel, blocks, group, outputs, rows);
            else panelTimesTokens<1>(panel, blocks, group, outputs, rows);
        }
    }
}

}  // namespace

// Same results as the plain version: the same maximum, scale and rounding (to nearest even).
void quantizeActivationAvx2(const float* x, int cols, QuantizedActivation& out) {
    const int blocks = cols / 64;
    out.values.assign(static_cast<std::size_t>((blocks + 1) / 2) * 128, 0);
    out.scales.resize(blocks);
    out.sums.resize(blocks);
    const __m256 signMask = _mm256_set1_ps(-0.0f);
    // Gathers the even (then odd) elements of 16 floats: within-lane shuffles, then a lane fix-up.
    const __m256i laneOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    for (int j = 0; j < blocks; ++j) {
        const float* v = x + j * 64;
        __m256 amax = _mm256_setzero_ps();
        __m256 sum = _mm256_setzero_ps();
        for (int k = 0; k < 64; k += 8) {
            const __m256 value = _mm256_loadu_ps(v + k);
            amax = _mm256_max_ps(amax, _mm256_andnot_ps(signMask, value));
            sum = _mm256_add_ps(sum, value);
        }
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(amax), _mm256_extractf128_ps(amax, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
        const float d = _mm_cvtss_f32(m) / 127.0f;
        const float inverse = d > 0.0f ? 1.0f / d : 0.0f;
        const __m256 scale = _mm256_set1_ps(inverse);
        std::int8_t* evens = out.values.data() + QuantizedActivation::evensOffset(j);
        std::int8_t* odds = out.values.data() + QuantizedActivation::oddsOffset(j);
        for (int k = 0; k < 64; k += 16) {
            const __m256 a = _mm256_loadu_ps(v + k), b = _mm256_loadu_ps(v + k + 8);
            alignas(32) std::int32_t e[8], o[8];
            const __m256 evenValues = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0x88)), laneOrder));
            const __m256 oddValues = _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(_mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xDD)), laneOrder));
            _mm256_store_si256(reinterpret_cast<__m256i*>(e), _mm256_cvtps_epi32(_mm256_mul_ps(evenValues, scale)));
            _mm256_store_si256(reinterpret_cast<__m256i*>(o), _mm256_cvtps_epi32(_mm256_mul_ps(oddValues, scale)));
            for (int m2 = 0; m2 < 8; ++m2) {
                evens[k / 2 + m2] = static_cast<std::int8_t>(e[m2]);
                odds[k / 2 + m2] = static_cast<std::int8_t>(o[m2]);
            }
        }
        out.scales[j] = d;
        out.sums[j] = horizontalSum(sum);
    }
}

void matVec4Avx2(const QuantizedWeights& w, const QuantizedActivation& a, float* y, int rowBegin, int rowEnd) {
    switch (w.scaleType) {
    case QuantizedWeights::ScaleType::f16: matVec4<QuantizedWeights::ScaleType::f16>(w, a, y, rowBegin, rowEnd); break;
    case QuantizedWeights::ScaleType::bf16: matVec4<QuantizedWeights::ScaleType::bf16>(w, a, y, rowBegin, rowEnd); break;
    case QuantizedWeights::ScaleType::f32: matVec4<QuantizedWeights::ScaleType::f32>(w, a, y, rowBegin, rowEnd); break;
    }
}

void dequantizeRows4Avx2(const QuantizedWeights& w, int rowBegin, int rowEnd, float* out) {
    switch (w.scaleType) {
    case QuantizedWeights::ScaleType::f16: dequantize4<QuantizedWeights::ScaleType::f16>(w, rowBegin, rowEnd, out); break;
    case QuantizedWeights::ScaleType::bf16: dequantize4<QuantizedWeights::ScaleType::bf16>(w, rowBegin, rowEnd, out); break;
    case QuantizedWeights::ScaleType::f32: dequantize4<QuantizedWeights::ScaleType::f32>(w, rowBegin, rowEnd, out); break;
    }
}

void matMulPanelsAvx2(const QuantizedWeights& w, const QuantizedActivation* activations, int count, float* y, int rowBegin,
                      int rowEnd) {
    switch (w.scaleType) {
    case QuantizedWeights::ScaleType::f16: matMulPanels<QuantizedWeights::ScaleType::f16>(w, activations, count, y, rowBegin, rowEnd); break;
    case QuantizedWeights::ScaleType::bf16: matMulPanels<QuantizedWeights::ScaleType::bf16>(w, activations, count, y, rowBegin, rowEnd); break;
    case QuantizedWeights::ScaleType::f32: matMulPanels<QuantizedWeights::ScaleType::f32>(w, activations, count, y, rowBegin, rowEnd); break;
    }
}

}  // namespace languagemodel::detail
