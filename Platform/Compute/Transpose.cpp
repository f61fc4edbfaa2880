#include "Platform/Compute/Transpose.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

#include <algorithm>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define COMPUTE_TRANSPOSE_VECTOR 1
#endif

namespace compute {

namespace {

constexpr std::int64_t kTransposeBlock = 16;

#ifdef COMPUTE_TRANSPOSE_VECTOR
/// Whether 16 x 16 blocks can be turned in AVX-512 registers for this destination type (BF16
/// rounding needs the BF16 conversion instruction too).
template <typename Out>
bool hasVectorTranspose() {
    const CpuFeatures& cpu = Cpu::features();
    return std::is_same_v<Out, float> ? cpu.avx512Core() : cpu.avx512Bf16();
}

bool hasAvx2Transpose() {
    return Cpu::features().avx2Fma();
}

/// An 8 x 8 block of floats, rows `fromLd` apart, written transposed to rows `toLd` apart, for
/// processors without AVX-512. The shuffles move bits only, so NaN payloads pass unchanged.
__attribute__((target("avx2"))) void transposeBlock8(const float* from, std::int64_t fromLd, float* to, std::int64_t toLd) {
    __m256 r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(from + k * fromLd);
    __m256 t[8];
    for (int k = 0; k < 4; ++k) {
        t[2 * k] = _mm256_unpacklo_ps(r[2 * k], r[2 * k + 1]);
        t[2 * k + 1] = _mm256_unpackhi_ps(r[2 * k], r[2 * k + 1]);
    }
    __m256 u[8];
    for (int k = 0; k < 2; ++k) {
        u[4 * k] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * k + 1] = _mm256_shuffle_ps(t[4 * k], t[4 * k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * k + 2] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * k + 3] = _mm256_shuffle_ps(t[4 * k + 1], t[4 * k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
        _mm256_storeu_ps(to + k * toLd, _mm256_permute2f128_ps(u[k], u[k + 4], 0x20));
        _mm256_storeu_ps(to + (k + 4) * toLd, _mm256_permute2f128_ps(u[k], u[k + 4], 0x31));
    }
}

#define COMPUTE_TRANSPOSE_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16")))

/// The block of `rows` x `columns` (both at most 16) at `from`, turned: r[c] holds column c.
COMPUTE_TRANSPOSE_TARGET inline void turnBlock(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, __m512 r[16]) {
    const __mmask16 mask = static_cast<__mmask16>((1u << columns) - 1u);
    for (std::int64_t i = 0; i < kTransposeBlock; ++i) {
        r[i] = i < rows ? (columns == kTransposeBlock ? _mm512_loadu_ps(from + i * fromLd) : _mm512_maskz_loadu_ps(mask, from + i * fromLd))
                        : _mm512_setzero_ps();
    }
    __m512 t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // Lane k of r[4i + j] then holds column 4k + j of rows 4i to 4i + 3.
    for (int i = 0; i < 4; ++i) {
        r[4 * i] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], _MM_SHUFFLE(3, 2, 3, 2));
        r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(1, 0, 1, 0));
        r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int j = 0; j < 4; ++j) {
        const __m512 t0 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
        const __m512 t1 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xDD);
        const __m512 t2 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
        const __m512 t3 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xDD);
        t[j] = _mm512_shuffle_f32x4(t0, t2, 0x88);
        t[8 + j] = _mm512_shuffle_f32x4(t0, t2, 0xDD);
        t[4 + j] = _mm512_shuffle_f32x4(t1, t3, 0x88);
        t[12 + j] = _mm512_shuffle_f32x4(t1, t3, 0xDD);
    }
    for (int i = 0; i < 16; ++i) r[i] = t[i];
}

/// The turned blocks stored as floats or, for a BF16 destination, rounded to BF16 as they go.
template <typename Out>
COMPUTE_TRANSPOSE_TARGET void transpose512(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, Out* to,
                                           std::int64_t toLd, float scale) {
    __m512 r[16];
    const __m512 factor = _mm512_set1_ps(scale);
    for (std::int64_t r0 = 0; r0 < rows; r0 += kTransposeBlock) {
        const std::int64_t height = std::min(kTransposeBlock, rows - r0);
        const __mmask16 mask = static_cast<__mmask16>((1u << height) - 1u);
        for (std::int64_t c0 = 0; c0 < columns; c0 += kTransposeBlock) {
            const std::int64_t width = std::min(kTransposeBlock, columns - c0);
            turnBlock(from + r0 * fromLd + c0, fromLd, height, width, r);
            for (std::int64_t c = 0; c < width; ++c) {
                Out* line = to + (c0 + c) * toLd + r0;
                if constexpr (std::is_same_v<Out, float>) {
                    if (height == kTransposeBlock) _mm512_storeu_ps(line, r[c]);
                    else _mm512_mask_storeu_ps(line, mask, r[c]);
                } else {
                    const __m256i narrow = (__m256i)_mm512_cvtneps_pbh(_mm512_mul_ps(r[c], factor));
                    if (height == kTransposeBlock) _mm256_storeu_si256(reinterpret_cast<__m256i*>(line), narrow);
                    else _mm256_mask_storeu_epi16(line, mask, narrow);
                }
            }
        }
    }
}
#endif

template <typename Out>
void transposeTo(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, Out* to, std::int64_t toLd,
                 float scale = 1.0f) {
#ifdef COMPUTE_TRANSPOSE_VECTOR
    if (hasVectorTranspose<Out>()) {
        transpose512(from, fromLd, rows, columns, to, toLd, scale);
        return;
    }
    if constexpr (std::is_same_v<Out, float>) {
        if (hasAvx2Transpose() && rows % 8 == 0 && columns % 8 == 0) {
            for (std::int64_t r0 = 0; r0 < rows; r0 += 8) {
                for (std::int64_t c0 = 0; c0 < columns; c0 += 8) transposeBlock8(from + r0 * fromLd + c0, fromLd, to + c0 * toLd + r0, toLd);
            }
            return;
        }
    }
#endif
    for (std::int64_t r0 = 0; r0 < rows; r0 += kTransposeBlock) {
        for (std::int64_t c = 0; c < columns; ++c) {
            for (std::int64_t r = r0; r < std::min(rows, r0 + kTransposeBlock); ++r) {
                if constexpr (std::is_same_v<Out, float>) to[c * toLd + r] = from[r * fromLd + c];
                else to[c * toLd + r] = floatToBfloat16(from[r * fromLd + c] * scale);
            }
        }
    }
}

}  // namespace

void transposeFloats(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, float* to, std::int64_t toLd) {
    transposeTo(from, fromLd, rows, columns, to, toLd);
}

void transposeToBfloat16(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, std::uint16_t* to,
                         std::int64_t toLd, float scale) {
    transposeTo(from, fromLd, rows, columns, to, toLd, scale);
}

}  // namespace compute
