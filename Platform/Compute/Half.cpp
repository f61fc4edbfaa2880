#include "Platform/Compute/Half.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/ThreadPool.hpp"

#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COMPUTE_F16C 1
#endif

namespace compute {

namespace {

#ifdef COMPUTE_F16C

// Chosen at run time so the library still runs on processors without F16C. The instructions round
// to nearest even by their immediate (not the MXCSR mode), quiet signalling NaNs and keep
// subnormals, exactly as the scalar code below does, so either path gives the same bits.
bool hasF16c() {
    return Cpu::features().avx && Cpu::features().f16c;
}

__attribute__((target("avx,f16c"))) std::size_t widenF16c(const std::uint16_t* s, float* d, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
        _mm256_storeu_ps(d + k, _mm256_cvtph_ps(h));
    }
    return k;
}

__attribute__((target("avx,f16c"))) std::size_t narrowF16c(const float* s, std::uint16_t* d, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(s + k), _MM_FROUND_TO_NEAREST_INT);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), h);
    }
    return k;
}

#endif

}  // namespace

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1f) {
        // A signalling NaN comes out quiet, as IEEE 754 asks of a conversion (and as the vector
        // instructions do); the payload is kept.
        bits = sign | 0x7f800000u | (mantissa << 13) | (mantissa != 0 ? 0x400000u : 0u);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise it, since every half subnormal is a normal float.
        exponent = 113;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

std::uint16_t floatToHalf(float f) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t exponent = (bits >> 23) & 0xffu;
    std::uint32_t mantissa = bits & 0x7fffffu;
    if (exponent == 0xff) {
        // Keep NaN a (quiet) NaN even when its payload lives only in the low bits.
        return static_cast<std::uint16_t>(sign | 0x7c00u | (mantissa ? (0x200u | (mantissa >> 13)) : 0u));
    }
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 0x1f) {
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    if (e <= 0) {
        if (e < -10) {
            return sign;
        }
        mantissa |= 0x800000u;
        const int shift = 14 - e;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t remainder = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (remainder > halfway || (remainder == halfway && (half & 1u))) {
            ++half;
        }
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mantissa >> 13);
    const std::uint32_t remainder = mantissa & 0x1fffu;
    if (remainder > 0x1000u || (remainder == 0x1000u && (half & 1u))) {
        ++half;  // may carry into the exponent, which rounds up to infinity correctly
    }
    return static_cast<std::uint16_t>(sign | half);
}

void convertHalfToFloat(const std::uint16_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
#ifdef COMPUTE_F16C
    if (hasF16c()) {
        i = widenF16c(source, destination, count);
    }
#endif
    for (; i < count; ++i) {
        destination[i] = halfToFloat(source[i]);
    }
}

void convertFloatToHalf(const float* source, std::uint16_t* destination, std::size_t count) {
    std::size_t i = 0;
#ifdef COMPUTE_F16C
    if (hasF16c()) {
        i = narrowF16c(source, destination, count);
    }
#endif
    for (; i < count; ++i) {
        destination[i] = floatToHalf(source[i]);
    }
}

void convertHalfToFloatInParallel(const std::uint16_t* source, float* destination, std::size_t count) {
    parallelFor(static_cast<std::int64_t>(count), 1 << 16, [&](std::size_t begin, std::size_t end) {
        convertHalfToFloat(source + begin, destination + begin, end - begin);
    });
}

void convertFloatToHalfInParallel(const float* source, std::uint16_t* destination, std::size_t count) {
    parallelFor(static_cast<std::int64_t>(count), 1 << 16, [&](std::size_t begin, std::size_t end) {
        convertFloatToHalf(source + begin, destination + begin, end - begin);
    });
}

}  // namespace compute
