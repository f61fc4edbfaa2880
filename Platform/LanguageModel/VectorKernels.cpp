#include "Platform/LanguageModel/VectorKernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "Platform/Compute/RowKernels.hpp"
#include "Platform/Compute/VectorMath.hpp"
#include "Platform/LanguageModel/QuantizedKernels.hpp"

namespace languagemodel {
namespace {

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
    for (int j = 0; j < visible; ++j) {
        const float* key = keys + j * stride;
        __m512 dot = _mm512_mul_ps(q[0], _mm512_loadu_ps(key));
        for (int v = 1; v < Vectors; ++v) dot = _mm512_fmadd_ps(q[v], _mm512_loadu_ps(key + 16 * v), dot);
        scores[j] = reduceAdd(dot) * scale;
    }
    compute::rows::softmax(scores, visible);
    __m512 o[Vectors];
    for (int v = 0; v < Vectors; ++v) o[v] = _mm512_setzero_ps();
    for (int k = 0; k < visible; ++k) {
        const __m512 weight = _mm512_set1_ps(scores[k]);
        const float* value = values + k * stride;
        for (int v = 0; v < Vectors; ++v) o[v] = _mm512_fmadd_ps(weight, _mm512_loadu_ps(value + 16 * v), o[v]);
    }
    for (int v = 0; v < Vectors; ++v) _mm512_storeu_ps(out + 16 * v, o[v]);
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
    for (int j = 0; j < visible; ++j) scores[j] = compute::rows::dot(query, keys + j * stride, dimension) * scale;
    compute::rows::softmax(scores, visible);
    std::fill(out, out + dimension, 0.0f);
    for (int j = 0; j < visible; ++j) {
        const float weight = scores[j];
        const float* value = values + j * stride;
        for (int i = 0; i < dimension; ++i) out[i] += weight * value[i];
    }
}

void VectorKernels::siluProduct(float* gate, const float* up, std::size_t n) {
    compute::vectormath::silu(gate, gate, n);
    for (std::size_t i = 0; i < n; ++i) gate[i] *= up[i];
}

void VectorKernels::siluProductPlain(float* gate, const float* up, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) gate[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

}  // namespace languagemodel
