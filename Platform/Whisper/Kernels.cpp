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

// An all -inf row gives probability 0 everywhere here (the row kernel's softmax leaves it NaN,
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

// One row of halves against R rows of floats: each weight widened once, each row summed in four
// accumulators exactly as one row alone (R = 1) is.
template <int R>
WHISPER_AVX2 void dotHalfRowsAvx2(const std::uint8_t* a, const float* x, std::size_t ldx, std::size_t n, float* out) {
    __m256 s[R][4];
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < 4; ++j) s[r][j] = _mm256_setzero_ps();
    }
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 w0 = loadHalf8(a + 2 * i), w1 = loadHalf8(a + 2 * i + 16), w2 = loadHalf8(a + 2 * i + 32),
                     w3 = loadHalf8(a + 2 * i + 48);
        for (int r = 0; r < R; ++r) {
            const float* b = x + static_cast<std::size_t>(r) * ldx + i;
            s[r][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(b), s[r][0]);
            s[r][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(b + 8), s[r][1]);
            s[r][2] = _mm256_fmadd_ps(w2, _mm256_loadu_ps(b + 16), s[r][2]);
            s[r][3] = _mm256_fmadd_ps(w3, _mm256_loadu_ps(b + 24), s[r][3]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 w0 = loadHalf8(a + 2 * i);
        for (int r = 0; r < R; ++r) s[r][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + static_cast<std::size_t>(r) * ldx + i), s[r][0]);
    }
    for (int r = 0; r < R; ++r) {
        const float* b = x + static_cast<std::size_t>(r) * ldx;
        float sum = horizontalSum(_mm256_add_ps(_mm256_add_ps(s[r][0], s[r][1]), _mm256_add_ps(s[r][2], s[r][3])));
        for (std::size_t t = i; t < n; ++t) sum = std::fma(halfAt(a + 2 * t), b[t], sum);
        out[r] = sum;
    }
}

#define WHISPER_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma,f16c")))

WHISPER_AVX512 inline __m512 loadHalf16(const std::uint8_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// As dotHalfRowsAvx2, sixteen lanes wide.
template <int R>
WHISPER_AVX512 void dotHalfRowsAvx512(const std::uint8_t* a, const float* x, std::size_t ldx, std::size_t n, float* out) {
    __m512 s[R][4];
    for (int r = 0; r < R; ++r) {
        for (int j = 0; j < 4; ++j) s[r][j] = _mm512_setzero_ps();
    }
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 w0 = loadHalf16(a + 2 * i), w1 = loadHalf16(a + 2 * i + 32), w2 = loadHalf16(a + 2 * i + 64),
                     w3 = loadHalf16(a + 2 * i + 96);
        for (int r = 0; r < R; ++r) {
            const float* b = x + static_cast<std::size_t>(r) * ldx + i;
            s[r][0] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(b), s[r][0]);
            s[r][1] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(b + 16), s[r][1]);
            s[r][2] = _mm512_fmadd_ps(w2, _mm512_loadu_ps(b + 32), s[r][2]);
            s[r][3] = _mm512_fmadd_ps(w3, _mm512_loadu_ps(b + 48), s[r][3]);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 w0 = loadHalf16(a + 2 * i);
        for (int r = 0; r < R; ++r) s[r][0] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x + static_cast<std::size_t>(r) * ldx + i), s[r][0]);
    }
    for (int r = 0; r < R; ++r) {
        const float* b = x + static_cast<std::size_t>(r) * ldx;
        float sum = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s[r][0], s[r][1]), _mm512_add_ps(s[r][2], s[r][3])));
        for (std::size_t t = i; t < n; ++t) sum = std::fma(halfAt(a + 2 * t), b[t], sum);
        out[r] = sum;
    }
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

WHISPER_AVX2 inline __m256 loadHalf8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Four tiles at a time (eight independent sums of eight frames), then the rest one by one; every
// frame's sum runs over the dimensions in the same order either way.
WHISPER_AVX2 void tiledScoresHalfAvx2(const float* q, const std::uint16_t* keys, std::size_t tiles, std::size_t d,
                                      float* scores) {
    constexpr std::size_t kTile = kKeyTile;
    const std::size_t tileValues = d * kTile;
    std::size_t t = 0;
    for (; t + 4 <= tiles; t += 4) {
        const std::uint16_t* k0 = keys + t * tileValues;
        const std::uint16_t* k1 = k0 + tileValues;
        const std::uint16_t* k2 = k1 + tileValues;
        const std::uint16_t* k3 = k2 + tileValues;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        __m256 a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(), a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; ++i) {
            const __m256 b = _mm256_broadcast_ss(q + i);
            const std::size_t at = i * kTile;
            a0 = _mm256_fmadd_ps(b, loadHalf8(k0 + at), a0);
            a1 = _mm256_fmadd_ps(b, loadHalf8(k0 + at + 8), a1);
            a2 = _mm256_fmadd_ps(b, loadHalf8(k1 + at), a2);
            a3 = _mm256_fmadd_ps(b, loadHalf8(k1 + at + 8), a3);
            a4 = _mm256_fmadd_ps(b, loadHalf8(k2 + at), a4);
            a5 = _mm256_fmadd_ps(b, loadHalf8(k2 + at + 8), a5);
            a6 = _mm256_fmadd_ps(b, loadHalf8(k3 + at), a6);
            a7 = _mm256_fmadd_ps(b, loadHalf8(k3 + at + 8), a7);
        }
        float* out = scores + t * kTile;
        _mm256_storeu_ps(out, a0);
        _mm256_storeu_ps(out + 8, a1);
        _mm256_storeu_ps(out + 16, a2);
        _mm256_storeu_ps(out + 24, a3);
        _mm256_storeu_ps(out + 32, a4);
        _mm256_storeu_ps(out + 40, a5);
        _mm256_storeu_ps(out + 48, a6);
        _mm256_storeu_ps(out + 56, a7);
    }
    for (; t < tiles; ++t) {
        const std::uint16_t* k0 = keys + t * tileValues;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (std::size_t i = 0; i < d; ++i) {
            const __m256 b = _mm256_broadcast_ss(q + i);
            a0 = _mm256_fmadd_ps(b, loadHalf8(k0 + i * kTile), a0);
            a1 = _mm256_fmadd_ps(b, loadHalf8(k0 + i * kTile + 8), a1);
        }
        _mm256_storeu_ps(scores + t * kTile, a0);
        _mm256_storeu_ps(scores + t * kTile + 8, a1);
    }
}

// Up to 64 dimensions at a time in registers (eight sums of eight), each summed over the frames.
WHISPER_AVX2 void weightedSumHalfAvx2(const float* p, const std::uint16_t* values, std::size_t frames, std::size_t d,
                                      float* out) {
    for (std::size_t c = 0; c < d; c += 64) {
        const std::size_t width = std::min<std::size_t>(64, d - c);
        if (width == 64) {
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
            __m256 a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(), a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
            const std::uint16_t* v = values + c;
            for (std::size_t t = 0; t < frames; ++t, v += d) {
                const __m256 b = _mm256_broadcast_ss(p + t);
                a0 = _mm256_fmadd_ps(b, loadHalf8(v), a0);
                a1 = _mm256_fmadd_ps(b, loadHalf8(v + 8), a1);
                a2 = _mm256_fmadd_ps(b, loadHalf8(v + 16), a2);
                a3 = _mm256_fmadd_ps(b, loadHalf8(v + 24), a3);
                a4 = _mm256_fmadd_ps(b, loadHalf8(v + 32), a4);
                a5 = _mm256_fmadd_ps(b, loadHalf8(v + 40), a5);
                a6 = _mm256_fmadd_ps(b, loadHalf8(v + 48), a6);
                a7 = _mm256_fmadd_ps(b, loadHalf8(v + 56), a7);
            }
            _mm256_storeu_ps(out + c, a0);
            _mm256_storeu_ps(out + c + 8, a1);
            _mm256_storeu_ps(out + c + 16, a2);
            _mm256_storeu_ps(out + c + 24, a3);
            _mm256_storeu_ps(out + c + 32, a4);
            _mm256_storeu_ps(out + c + 40, a5);
            _mm256_storeu_ps(out + c + 48, a6);
            _mm256_storeu_ps(out + c + 56, a7);
            continue;
        }
        std::size_t j = 0;
        for (; j + 8 <= width; j += 8) {
            __m256 a = _mm256_setzero_ps();
            const std::uint16_t* v = values + c + j;
            for (std::size_t t = 0; t < frames; ++t, v += d) a = _mm256_fmadd_ps(_mm256_broadcast_ss(p + t), loadHalf8(v), a);
            _mm256_storeu_ps(out + c + j, a);
        }
        for (; j < width; ++j) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < frames; ++t) sum = std::fma(p[t], compute::halfToFloat(values[t * d + c + j]), sum);
            out[c + j] = sum;
        }
    }
}

#endif  // WHISPER_X86

}  // namespace

bool hasAvx2() {
#ifdef WHISPER_X86
    static const bool has = compute::Cpu::features().avx2Fma();
    return has;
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
    float sum = 0.0f;
    dotHalfRows(a, b, count, 1, count, &sum);
    return sum;
}

void dotHalfRows(const std::uint8_t* a, const float* x, std::size_t ldx, std::size_t rows, std::size_t count, float* out) {
#ifdef WHISPER_X86
    static const bool avx512 = compute::Cpu::features().avx512Core();
    if (avx512) {
        std::size_t r = 0;
        for (; r + 4 <= rows; r += 4) dotHalfRowsAvx512<4>(a, x + r * ldx, ldx, count, out + r);
        switch (rows - r) {
            case 3: return dotHalfRowsAvx512<3>(a, x + r * ldx, ldx, count, out + r);
            case 2: return dotHalfRowsAvx512<2>(a, x + r * ldx, ldx, count, out + r);
            case 1: return dotHalfRowsAvx512<1>(a, x + r * ldx, ldx, count, out + r);
            default: return;
        }
    }
    if (hasAvx2()) {
        std::size_t r = 0;
        for (; r + 3 <= rows; r += 3) dotHalfRowsAvx2<3>(a, x + r * ldx, ldx, count, out + r);
        switch (rows - r) {
            case 2: return dotHalfRowsAvx2<2>(a, x + r * ldx, ldx, count, out + r);
            case 1: return dotHalfRowsAvx2<1>(a, x + r * ldx, ldx, count, out + r);
            default: return;
        }
    }
#endif
    for (std::size_t r = 0; r < rows; ++r) {
        const float* b = x + r * ldx;
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            sum += halfAt(a + 2 * i) * b[i];
        }
        out[r] = sum;
    }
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

void tiledScoresHalf(const float* q, const std::uint16_t* keys, std::size_t tiles, std::size_t d, float* scores) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return tiledScoresHalfAvx2(q, keys, tiles, d, scores);
    }
#endif
    for (std::size_t t = 0; t < tiles; ++t) {
        const std::uint16_t* tile = keys + t * d * kKeyTile;
        float* out = scores + t * kKeyTile;
        std::fill(out, out + kKeyTile, 0.0f);
        for (std::size_t i = 0; i < d; ++i) {
            for (std::size_t f = 0; f < kKeyTile; ++f) out[f] += q[i] * compute::halfToFloat(tile[i * kKeyTile + f]);
        }
    }
}

void weightedSumHalf(const float* p, const std::uint16_t* values, std::size_t frames, std::size_t d, float* out) {
#ifdef WHISPER_X86
    if (hasAvx2()) {
        return weightedSumHalfAvx2(p, values, frames, d, out);
    }
#endif
    std::fill(out, out + d, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t j = 0; j < d; ++j) out[j] += p[t] * compute::halfToFloat(values[t * d + j]);
    }
}

void add(const float* x, float* y, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        y[i] += x[i];
    }
}

void softmax(float* x, std::size_t count, float scale) {
    if (allMasked(compute::rows::softmax(x, static_cast<std::int64_t>(count), scale))) {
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
