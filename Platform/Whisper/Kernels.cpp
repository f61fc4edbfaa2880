#include "Platform/Whisper/Kernels.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/RowKernels.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define WHISPER_X86 1
#define WHISPER_AVX2 __attribute__((target("avx2,fma,f16c")))
#endif

namespace whisper::kernels {

namespace {

std::uint16_t loadHalf(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

float halfAt(const std::uint8_t* p) {
    return compute::halfToFloat(loadHalf(p));
}

// An all -inf row gives probability 0 everywhere here (the vector library's softmax leaves it NaN,
// as the formula does); a NaN stays NaN.
bool allMasked(float max) {
    return max == -std::numeric_limits<float>::infinity();
}

#ifdef WHISPER_X86

WHISPER_AVX2 inline float horizontalSum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_hadd_ps(lo, lo);
    lo = _mm_hadd_ps(lo, lo);
    return _mm_cvtss_f32(lo);
}

// Eight halves widened in a register, for products that use them at once (array conversions
// go through compute::convertHalfToFloat).
WHISPER_AVX2 inline __m256 loadHalf8(const std::uint8_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

WHISPER_AVX2 void dequantizeQ8_0Avx2(const std::uint8_t* s, float* d, std::size_t n) {
    for (std::size_t b = 0; b < n / 32; ++b) {
        const std::uint8_t* block = s + b * 34;
        const __m256 scale = _mm256_set1_ps(halfAt(block));
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + 8 * k));
            const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
            _mm256_storeu_ps(d + b * 32 + 8 * k, _mm256_mul_ps(v, scale));
        }
    }
}

WHISPER_AVX2 void dequantizeQ5_0Avx2(const std::uint8_t* s, float* d, std::size_t n) {
    const __m256i bitIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (std::size_t b = 0; b < n / 32; ++b) {
        const std::uint8_t* block = s + b * 22;
        const __m256 scale = _mm256_set1_ps(halfAt(block));
        std::uint32_t high;
        std::memcpy(&high, block + 2, 4);
        const std::uint8_t* qs = block + 6;
        for (int k = 0; k < 4; ++k) {
            // Elements 8k..8k+7: low nibbles for the first half of the block, high nibbles after.
            const int base = (k % 2) * 8;
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + base));
            __m256i q = _mm256_cvtepu8_epi32(bytes);
            q = k < 2 ? _mm256_and_si256(q, _mm256_set1_epi32(15)) : _mm256_srli_epi32(q, 4);
            const __m256i h = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(high >> (8 * k))), bitIndex), _mm256_set1_epi32(1));
            q = _mm256_or_si256(q, _mm256_slli_epi32(h, 4));
            q = _mm256_sub_epi32(q, _mm256_set1_epi32(16));
            _mm256_storeu_ps(d + b * 32 + 8 * k, _mm256_mul_ps(_mm256_cvtepi32_ps(q), scale));
        }
    }
}

WHISPER_AVX2 float dotQ8_0Avx2(const std::uint8_t* s, const float* x, std::size_t n) {
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t b = 0; b < n / 32; ++b) {
        const std::uint8_t* block = s + b * 34;
        const float* xb = x + b * 32;
        __m256 part = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + 8 * k));
            part = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)), _mm256_loadu_ps(xb + 8 * k), part);
        }
        sum = _mm256_fmadd_ps(_mm256_set1_ps(halfAt(block)), part, sum);
    }
    return horizontalSum(sum);
}

WHISPER_AVX2 float dotQ5_0Avx2(const std::uint8_t* s, const float* x, std::size_t n) {
    const __m256i bitIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t b = 0; b < n / 32; ++b) {
        const std::uint8_t* block = s + b * 22;
        const float* xb = x + b * 32;
        std::uint32_t high;
        std::memcpy(&high, block + 2, 4);
        const std::uint8_t* qs = block + 6;
        __m256 part = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(qs + (k % 2) * 8));
            __m256i q = _mm256_cvtepu8_epi32(bytes);
            q = k < 2 ? _mm256_and_si256(q, _mm256_set1_epi32(15)) : _mm256_srli_epi32(q, 4);
            const __m256i h = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(high >> (8 * k))), bitIndex), _mm256_set1_epi32(1));
            q = _mm256_sub_epi32(_mm256_or_si256(q, _mm256_slli_epi32(h, 4)), _mm256_set1_epi32(16));
            part = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), _mm256_loadu_ps(xb + 8 * k), part);
        }
        sum = _mm256_fmadd_ps(_mm256_set1_ps(halfAt(block)), part, sum);
    }
    return horizontalSum(sum);
}

WHISPER_AVX2 float dotHalfAvx2(const std::uint8_t* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_fmadd_ps(loadHalf8(a + 2 * i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(loadHalf8(a + 2 * i + 16), _mm256_loadu_ps(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(loadHalf8(a + 2 * i + 32), _mm256_loadu_ps(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(loadHalf8(a + 2 * i + 48), _mm256_loadu_ps(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) {
        s0 = _mm256_fmadd_ps(loadHalf8(a + 2 * i), _mm256_loadu_ps(b + i), s0);
    }
    float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (; i < n; ++i) {
        sum += halfAt(a + 2 * i) * b[i];
    }
    return sum;
}

WHISPER_AVX2 void axpyHalfAvx2(float a, const std::uint16_t* x, float* y, std::size_t n) {
    const __m256 va = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, v, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        y[i] += a * compute::halfToFloat(x[i]);
    }
}

WHISPER_AVX2 void axpyAvx2(float a, const float* x, float* y, std::size_t n) {
    const __m256 va = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        y[i] += a * x[i];
    }
}

#endif  // WHISPER_X86

}  // namespace

bool hasAvx2() {
#ifdef WHISPER_X86
    return compute::Cpu::features().avx2Fma();
#else
    return false;
#endif
}

void halfToFloat(const std::uint8_t* source, float* destination, std::size_t count) {
    static_assert(std::endian::native == std::endian::little, "binary16 data is read as native 16-bit words");
    if (reinterpret_cast<std::uintptr_t>(source) % alignof(std::uint16_t) == 0) {
        compute::convertHalfToFloat(reinterpret_cast<const std::uint16_t*>(source), destination, count);
        return;
    }
    // Tensors in a mapped model file may start at an odd address: widen them through an aligned copy.
    constexpr std::size_t kBlock = 256;
    std::uint16_t block[kBlock];
    for (std::size_t i = 0; i < count; i += kBlock) {
        const std::size_t n = std::min(kBlock, count - i);
        std::memcpy(block, source + 2 * i, n * sizeof(std::uint16_t));
        compute::convertHalfToFloat(block, destination + i, n);
    }
}

void dequantizeQ8_0(const std::uint8_t* source, float* destination, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return dequantizeQ8_0Avx2(source, destination, count);
    }
#endif
    for (std::size_t b = 0; b < count / 32; ++b) {
        const std::uint8_t* block = source + b * 34;
        const float d = halfAt(block);
        for (int j = 0; j < 32; ++j) {
            destination[b * 32 + j] = d * static_cast<float>(static_cast<std::int8_t>(block[2 + j]));
        }
    }
}

void dequantizeQ5_0(const std::uint8_t* source, float* destination, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return dequantizeQ5_0Avx2(source, destination, count);
    }
#endif
    for (std::size_t b = 0; b < count / 32; ++b) {
        const std::uint8_t* block = source + b * 22;
        const float d = halfAt(block);
        const std::uint32_t high = static_cast<std::uint32_t>(block[2]) | (static_cast<std::uint32_t>(block[3]) << 8) |
                                   (static_cast<std::uint32_t>(block[4]) << 16) | (static_cast<std::uint32_t>(block[5]) << 24);
        const std::uint8_t* qs = block + 6;
        for (int j = 0; j < 32; ++j) {
            const int low = j < 16 ? (qs[j] & 0x0f) : (qs[j - 16] >> 4);
            const int q = low | static_cast<int>(((high >> j) & 1u) << 4);
            destination[b * 32 + j] = d * static_cast<float>(q - 16);
        }
    }
}

float dot(const float* a, const float* b, std::size_t count) {
    return compute::rows::dot(a, b, static_cast<std::int64_t>(count));
}

float dotHalf(const std::uint8_t* a, const float* b, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return dotHalfAvx2(a, b, count);
    }
#endif
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        sum += halfAt(a + 2 * i) * b[i];
    }
    return sum;
}

float dotQ8_0(const std::uint8_t* a, const float* b, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return dotQ8_0Avx2(a, b, count);
    }
#endif
    float row[32];
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; i += 32) {
        dequantizeQ8_0(a + i / 32 * 34, row, 32);
        sum += dot(row, b + i, 32);
    }
    return sum;
}

float dotQ5_0(const std::uint8_t* a, const float* b, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return dotQ5_0Avx2(a, b, count);
    }
#endif
    float row[32];
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; i += 32) {
        dequantizeQ5_0(a + i / 32 * 22, row, 32);
        sum += dot(row, b + i, 32);
    }
    return sum;
}

void axpy(float a, const float* x, float* y, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return axpyAvx2(a, x, y, count);
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        y[i] += a * x[i];
    }
}

void axpyHalf(float a, const std::uint16_t* x, float* y, std::size_t count) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return axpyHalfAvx2(a, x, y, count);
    }
#endif
    for (std::size_t i = 0; i < count; ++i) {
        y[i] += a * compute::halfToFloat(x[i]);
    }
}

void add(const float* x, float* y, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        y[i] += x[i];
    }
}

void softmax(float* x, std::size_t count, float scale) {
    if (allMasked(compute::vectormath::softmax(x, count, scale))) {
        std::fill(x, x + count, 0.0f);
    }
}

void gelu(float* x, std::size_t count) {
    compute::vectormath::gelu(x, x, count);
}

void layerNorm(const float* x, float* y, std::size_t count, const float* gamma, const float* beta) {
    compute::rows::layerNorm(x, y, static_cast<std::int64_t>(count), 1e-5f, gamma, beta);
}

}  // namespace whisper::kernels
