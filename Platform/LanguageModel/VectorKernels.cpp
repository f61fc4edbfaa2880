#include "Platform/LanguageModel/VectorKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Platform/LanguageModel/QuantizedKernels.hpp"

namespace languagemodel {
namespace {

// exp(x) for x <= 0 as e.g. softmax and SiLU need it, good to about 2 ulp: 2^n * p(r) with
// x = n ln 2 + r, |r| <= ln 2 / 2, p a degree-6 polynomial; inputs below -87 give 0.
__attribute__((target("avx512f"))) inline __m512 expNonPositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720.0f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"))) inline float reduceAdd(__m512 v) {
    return _mm512_reduce_add_ps(v);
}

// The output stays in `Vectors` registers of 16 floats while every position adds to it.
template <int Vectors>
__attribute__((target("avx512f"))) void attendAvx512(const float* query, const float* keys, const float* values,
                                                     std::size_t stride, int visible, float scale, float* scores,
                                                     float* out) {
    __m512 q[Vectors];
    for (int v = 0; v < Vectors; ++v) q[v] = _mm512_loadu_ps(query + 16 * v);
    float best = -INFINITY;
    for (int j = 0; j < visible; ++j) {
        const float* key = keys + j * stride;
        __m512 dot = _mm512_mul_ps(q[0], _mm512_loadu_ps(key));
        for (int v = 1; v < Vectors; ++v) dot = _mm512_fmadd_ps(q[v], _mm512_loadu_ps(key + 16 * v), dot);
        scores[j] = reduceAdd(dot) * scale;
        best = std::max(best, scores[j]);
    }
    const __m512 shift = _mm512_set1_ps(best);
    __m512 totals = _mm512_setzero_ps();
    int j = 0;
    for (; j + 16 <= visible; j += 16) {
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_loadu_ps(scores + j), shift));
        _mm512_storeu_ps(scores + j, e);
        totals = _mm512_add_ps(totals, e);
    }
    if (j < visible) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (visible - j)) - 1u);
        const __m512 e = expNonPositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, scores + j), shift));
        _mm512_mask_storeu_ps(scores + j, mask, e);
        totals = _mm512_add_ps(totals, _mm512_maskz_mov_ps(mask, e));
    }
    const float inverse = 1.0f / reduceAdd(totals);
    __m512 o[Vectors];
    for (int v = 0; v < Vectors; ++v) o[v] = _mm512_setzero_ps();
    for (int k = 0; k < visible; ++k) {
        const __m512 weight = _mm512_set1_ps(scores[k]);
        const float* value = values + k * stride;
        for (int v = 0; v < Vectors; ++v) o[v] = _mm512_fmadd_ps(weight, _mm512_loadu_ps(value + 16 * v), o[v]);
    }
    const __m512 normaliser = _mm512_set1_ps(inverse);
    for (int v = 0; v < Vectors; ++v) _mm512_storeu_ps(out + 16 * v, _mm512_mul_ps(o[v], normaliser));
}

__attribute__((target("avx512f"))) void siluProductAvx512(float* gate, const float* up, std::size_t n) {
    std::size_t i = 0;
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512i signBit = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    for (; i < n; i += 16) {
        const __mmask16 mask = n - i >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - i)) - 1u);
        const __m512 g = _mm512_maskz_loadu_ps(mask, gate + i);
        // sigmoid(g) = 1 / (1 + e^-g) for g >= 0 and e^g / (1 + e^g) below, from e^-|g|.
        const __m512 e = expNonPositive(_mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(g), signBit)));
        const __m512 positive = _mm512_div_ps(one, _mm512_add_ps(one, e));
        const __m512 sigmoid = _mm512_mask_mul_ps(positive, _mm512_cmp_ps_mask(g, _mm512_setzero_ps(), _CMP_LT_OQ), e, positive);
        _mm512_mask_storeu_ps(gate + i, mask, _mm512_mul_ps(_mm512_mul_ps(g, sigmoid), _mm512_maskz_loadu_ps(mask, up + i)));
    }
}

bool useAvx512() {
    static const bool use = detail::cpuHasAvx512Vnni();
    return use;
}

}  // namespace

void VectorKernels::attend(const float* query, const float* keys, const float* values, std::size_t stride, int visible,
                           int dimension, float scale, float* scores, float* out) {
    if (useAvx512()) {
        switch (dimension) {
        case 32: attendAvx512<2>(query, keys, values, stride, visible, scale, scores, out); return;
        case 64: attendAvx512<4>(query, keys, values, stride, visible, scale, scores, out); return;
        case 128: attendAvx512<8>(query, keys, values, stride, visible, scale, scores, out); return;
        default: break;
        }
    }
    attendPlain(query, keys, values, stride, visible, dimension, scale, scores, out);
}

void VectorKernels::attendPlain(const float* query, const float* keys, const float* values, std::size_t stride,
                                int visible, int dimension, float scale, float* scores, float* out) {
    float best = -INFINITY;
    for (int j = 0; j < visible; ++j) {
        scores[j] = QuantizedKernels::dot(query, keys + j * stride, dimension) * scale;
        best = std::max(best, scores[j]);
    }
    float total = 0.0f;
    for (int j = 0; j < visible; ++j) {
        scores[j] = std::exp(scores[j] - best);
        total += scores[j];
    }
    std::fill(out, out + dimension, 0.0f);
    for (int j = 0; j < visible; ++j) {
        const float weight = scores[j] / total;
        const float* value = values + j * stride;
        for (int i = 0; i < dimension; ++i) out[i] += weight * value[i];
    }
}

void VectorKernels::siluProduct(float* gate, const float* up, std::size_t n) {
    if (useAvx512()) siluProductAvx512(gate, up, n);
    else siluProductPlain(gate, up, n);
}

void VectorKernels::siluProductPlain(float* gate, const float* up, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

}  // namespace languagemodel
