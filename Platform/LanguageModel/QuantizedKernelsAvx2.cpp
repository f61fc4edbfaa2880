// Built with AVX2, FMA and F16C enabled; called only after detail::cpuHasAvx2() said yes.
#include <immintrin.h>

#include <cstring>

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

}  // namespace

float dotAvx2(const float* a, const float* b, int n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    float sum = horizontalSum(_mm256_add_ps(s0, s1));
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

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

}  // namespace languagemodel::detail
