#include "Platform/Compute/RowKernels.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/ExponentialLanes.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace compute::rows {

namespace {

/// 1 / divisor as two float factors. One float cannot hold the inverse of a divisor below about
/// 3e-39 (a row of subnormal values with epsilon 0), so such rows are first scaled up by 2^64,
/// which is exact, and then by the rest of the inverse. Every other row gets `pre` 1.
struct FloatInverse {
    float pre = 1.0f;
    float factor = 1.0f;
};

inline FloatInverse floatInverse(double divisor) {
    const double inverse = 1.0 / divisor;
    if (std::isfinite(inverse) && inverse > 0x1p64) return {0x1p64f, static_cast<float>(inverse * 0x1p-64)};
    return {1.0f, static_cast<float>(inverse)};
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float dot256(const float* a, const float* b, std::int64_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    const __m256 all = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    __m128 lo = _mm_add_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
    lo = _mm_hadd_ps(lo, lo);
    lo = _mm_hadd_ps(lo, lo);
    float sum = _mm_cvtss_f32(lo);
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

/// One contiguous row of `size` values through 16 lanes at a time: the sums in double as below,
/// each lane's floats widened in two halves of eight.
__attribute__((target("avx512f"))) void layerNorm512(const float* s, float* d, std::int64_t size, float eps, const float* scale,
                                                      const float* shift) {
    __m512d low = _mm512_setzero_pd(), high = _mm512_setzero_pd();
    std::int64_t k = 0;
    for (; k + 16 <= size; k += 16) {
        const __m512 v = _mm512_loadu_ps(s + k);
        low = _mm512_add_pd(low, _mm512_cvtps_pd(_mm512_castps512_ps256(v)));
        high = _mm512_add_pd(high, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))));
    }
    double sum = _mm512_reduce_add_pd(_mm512_add_pd(low, high));
    for (; k < size; ++k) sum += s[k];
    const double mean = sum / static_cast<double>(size);
    const __m512d centre = _mm512_set1_pd(mean);
    low = _mm512_setzero_pd();
    high = _mm512_setzero_pd();
    for (k = 0; k + 16 <= size; k += 16) {
        const __m512 v = _mm512_loadu_ps(s + k);
        const __m512d a = _mm512_sub_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), centre);
        const __m512d b = _mm512_sub_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))), centre);
        low = _mm512_fmadd_pd(a, a, low);
        high = _mm512_fmadd_pd(b, b, high);
    }
    double sq = _mm512_reduce_add_pd(_mm512_add_pd(low, high));
    for (; k < size; ++k) sq += (s[k] - mean) * (s[k] - mean);
    const auto [pre, inv] = floatInverse(std::sqrt(sq / static_cast<double>(size) + eps));
    const float m = static_cast<float>(mean);
    const float rest = static_cast<float>(mean - m);
    const __m512 vm = _mm512_set1_ps(m), vrest = _mm512_set1_ps(rest), vinv = _mm512_set1_ps(inv), vpre = _mm512_set1_ps(pre);
    // `d` may be `s` (the result written over a last-used input): same positions only.
    for (k = 0; k + 16 <= size; k += 16) {
        __m512 v = _mm512_mul_ps(_mm512_mul_ps(_mm512_sub_ps(_mm512_sub_ps(_mm512_loadu_ps(s + k), vm), vrest), vpre), vinv);
        if (scale) v = _mm512_mul_ps(v, _mm512_loadu_ps(scale + k));
        if (shift) v = _mm512_add_ps(v, _mm512_loadu_ps(shift + k));
        _mm512_storeu_ps(d + k, v);
    }
    for (; k < size; ++k) {
        float v = (s[k] - m - rest) * pre * inv;
        if (scale) v *= scale[k];
        if (shift) v += shift[k];
        d[k] = v;
    }
}

/// The scalar path's sums eight lanes at a time: lane j adds the values j, j + 8, ... in the same
/// order, and the products are not fused, so the result is the scalar path's to the bit.
__attribute__((target("avx2"))) void layerNorm256(const float* s, float* d, std::int64_t size, float eps, const float* scale,
                                                  const float* shift) {
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    std::int64_t k = 0;
    for (; k + 8 <= size; k += 8) {
        const __m256 v = _mm256_loadu_ps(s + k);
        low = _mm256_add_pd(low, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        high = _mm256_add_pd(high, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    }
    double lanes[8];
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
    double sum = 0.0;
    for (; k < size; ++k) sum += s[k];
    for (double l : lanes) sum += l;
    const double mean = sum / static_cast<double>(std::max<std::int64_t>(size, 1));
    const __m256d centre = _mm256_set1_pd(mean);
    low = _mm256_setzero_pd();
    high = _mm256_setzero_pd();
    for (k = 0; k + 8 <= size; k += 8) {
        const __m256 v = _mm256_loadu_ps(s + k);
        const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), centre);
        const __m256d b = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), centre);
        low = _mm256_add_pd(low, _mm256_mul_pd(a, a));
        high = _mm256_add_pd(high, _mm256_mul_pd(b, b));
    }
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
    double sq = 0.0;
    for (; k < size; ++k) sq += (s[k] - mean) * (s[k] - mean);
    for (double l : lanes) sq += l;
    const auto [pre, inv] = floatInverse(std::sqrt(sq / static_cast<double>(std::max<std::int64_t>(size, 1)) + eps));
    const float m = static_cast<float>(mean);
    const float rest = static_cast<float>(mean - m);
    const __m256 vm = _mm256_set1_ps(m), vrest = _mm256_set1_ps(rest), vinv = _mm256_set1_ps(inv), vpre = _mm256_set1_ps(pre);
    // `d` may be `s`: same positions only.
    for (k = 0; k + 8 <= size; k += 8) {
        __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_sub_ps(_mm256_loadu_ps(s + k), vm), vrest), vpre), vinv);
        if (scale) v = _mm256_mul_ps(v, _mm256_loadu_ps(scale + k));
        if (shift) v = _mm256_add_ps(v, _mm256_loadu_ps(shift + k));
        _mm256_storeu_ps(d + k, v);
    }
    for (; k < size; ++k) {
        float v = (s[k] - m - rest) * pre * inv;
        if (scale) v *= scale[k];
        if (shift) v += shift[k];
        d[k] = v;
    }
}
#endif

/// One contiguous row: sums over eight running lanes so the loops vectorise, still accumulated
/// in double.
void layerNormScalar(const float* s, float* d, std::int64_t size, float eps, const float* scale, const float* shift) {
    constexpr std::int64_t kLanes = 8;
    double lanes[kLanes] = {};
    std::int64_t k = 0;
    for (; k + kLanes <= size; k += kLanes) {
        for (std::int64_t j = 0; j < kLanes; ++j) lanes[j] += s[k + j];
    }
    double sum = 0.0;
    for (; k < size; ++k) sum += s[k];
    for (double l : lanes) sum += l;
    const double mean = sum / static_cast<double>(std::max<std::int64_t>(size, 1));
    double squares[kLanes] = {};
    for (k = 0; k + kLanes <= size; k += kLanes) {
        for (std::int64_t j = 0; j < kLanes; ++j) {
            const double dv = s[k + j] - mean;
            squares[j] += dv * dv;
        }
    }
    double sq = 0.0;
    for (; k < size; ++k) sq += (s[k] - mean) * (s[k] - mean);
    for (double l : squares) sq += l;
    const auto [pre, inv] = floatInverse(std::sqrt(sq / static_cast<double>(std::max<std::int64_t>(size, 1)) + eps));
    // The mean as a float and what that float misses of it: a row far from zero with a
    // small spread keeps its precision (x - m is exact near m).
    const float m = static_cast<float>(mean);
    const float rest = static_cast<float>(mean - m);
    // `d` may be `s` (the result written over a last-used input): same positions only.
    if (scale && shift) {
#pragma GCC ivdep
        for (k = 0; k < size; ++k) d[k] = (s[k] - m - rest) * pre * inv * scale[k] + shift[k];
    } else if (scale) {
#pragma GCC ivdep
        for (k = 0; k < size; ++k) d[k] = (s[k] - m - rest) * pre * inv * scale[k];
    } else if (shift) {
#pragma GCC ivdep
        for (k = 0; k < size; ++k) d[k] = (s[k] - m - rest) * pre * inv + shift[k];
    } else {
#pragma GCC ivdep
        for (k = 0; k < size; ++k) d[k] = (s[k] - m - rest) * pre * inv;
    }
}



// The softmax, logsumexp and l2-normalise below are written once, over running lanes as wide as
// a set's registers (sums and maxima need no reassociation of one accumulator, which the compiler
// may not do on its own), and compiled for each set by ROW_KERNEL_SET; the compiler vectorises
// their loops.
typedef float Lanes16 __attribute__((vector_size(64)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes4 __attribute__((vector_size(16)));

constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

template <class Lanes>
COMPUTE_LANE_INLINE float maxOf(const float* x, std::int64_t n) {
    constexpr std::int64_t Width = sizeof(Lanes) / sizeof(float);
    Lanes lanes = Lanes{} + kMinusInfinity;
    std::int64_t i = 0;
    for (; i + Width <= n; i += Width) {
        Lanes v;
        std::memcpy(&v, x + i, sizeof v);
        lanes = lanes > v ? lanes : v;
    }
    float m = kMinusInfinity;
    for (; i < n; ++i) m = m > x[i] ? m : x[i];
    for (std::int64_t j = 0; j < Width; ++j) m = m > lanes[j] ? m : lanes[j];
    return m;
}

template <class Lanes>
COMPUTE_LANE_INLINE float sumOf(const float* x, std::int64_t n) {
    constexpr std::int64_t Width = sizeof(Lanes) / sizeof(float);
    Lanes lanes = {};
    std::int64_t i = 0;
    for (; i + Width <= n; i += Width) {
        Lanes v;
        std::memcpy(&v, x + i, sizeof v);
        lanes += v;
    }
    float s = 0.0f;
    for (; i < n; ++i) s += x[i];
    for (std::int64_t j = 0; j < Width; ++j) s += lanes[j];
    return s;
}

// The softmax's numerators in place, e^(scale (p - max)); returns their sum, the row's largest
// value in `max`.
template <class Lanes>
COMPUTE_LANE_INLINE float exponentialsRow(float* p, std::int64_t n, float scale, float& max) {
    max = maxOf<Lanes>(p, n);
    // All -inf: e^(-inf) = 0 everywhere (and the softmax's row becomes 0 / 0).
    const float m = max == kMinusInfinity ? 0.0f : max;
#pragma GCC ivdep
    for (std::int64_t i = 0; i < n; ++i) p[i] = lanes::expNonPositiveLane(scale * (p[i] - m));
    return sumOf<Lanes>(p, n);
}

template <class Lanes>
COMPUTE_LANE_INLINE float softmaxRow(float* p, std::int64_t n, float scale) {
    float max = 0.0f;
    const float inverse = 1.0f / exponentialsRow<Lanes>(p, n, scale, max);
#pragma GCC ivdep
    for (std::int64_t i = 0; i < n; ++i) p[i] *= inverse;
    return max;
}

template <class Lanes>
COMPUTE_LANE_INLINE float softmaxNumeratorsRow(float* p, std::int64_t n, float scale) {
    float max = 0.0f;
    return exponentialsRow<Lanes>(p, n, scale, max);
}

// Blocks of up to 64 neighbouring columns: their maxima and sums stay in registers or the first
// cache while the rows stream past once per pass.
COMPUTE_LANE_INLINE void softmaxColumnsBlocks(float* data, std::int64_t count, std::int64_t stride, std::int64_t columns,
                                              float scale) {
    constexpr std::int64_t kBlock = 64;
    float top[kBlock], sum[kBlock];
    for (std::int64_t c0 = 0; c0 < columns; c0 += kBlock) {
        const std::int64_t w = std::min(kBlock, columns - c0);
        for (std::int64_t c = 0; c < w; ++c) top[c] = kMinusInfinity;
        for (std::int64_t k = 0; k < count; ++k) {
            const float* r = data + k * stride + c0;
            for (std::int64_t c = 0; c < w; ++c) top[c] = top[c] > r[c] ? top[c] : r[c];
        }
        for (std::int64_t c = 0; c < w; ++c) {
            top[c] = top[c] == kMinusInfinity ? 0.0f : top[c];
            sum[c] = 0.0f;
        }
        for (std::int64_t k = 0; k < count; ++k) {
            float* r = data + k * stride + c0;
            for (std::int64_t c = 0; c < w; ++c) {
                const float e = lanes::expNonPositiveLane(scale * (r[c] - top[c]));
                r[c] = e;
                sum[c] += e;
            }
        }
        for (std::int64_t c = 0; c < w; ++c) sum[c] = 1.0f / sum[c];
        for (std::int64_t k = 0; k < count; ++k) {
            float* r = data + k * stride + c0;
            for (std::int64_t c = 0; c < w; ++c) r[c] *= sum[c];
        }
    }
}

COMPUTE_LANE_INLINE void layerNormColumnsBlocks(const float* x, float* y, std::int64_t size, std::int64_t stride,
                                                std::int64_t columns, float eps, const float* scale, const float* shift) {
    constexpr std::int64_t kBlock = 64;
    double mean[kBlock], sq[kBlock];
    float m[kBlock], rest[kBlock], pre[kBlock], inverse[kBlock];
    const double count = static_cast<double>(std::max<std::int64_t>(size, 1));
    for (std::int64_t c0 = 0; c0 < columns; c0 += kBlock) {
        const std::int64_t w = std::min(kBlock, columns - c0);
        for (std::int64_t c = 0; c < w; ++c) mean[c] = sq[c] = 0.0;
        for (std::int64_t k = 0; k < size; ++k) {
            const float* r = x + k * stride + c0;
            for (std::int64_t c = 0; c < w; ++c) mean[c] += r[c];
        }
        for (std::int64_t c = 0; c < w; ++c) mean[c] /= count;
        for (std::int64_t k = 0; k < size; ++k) {
            const float* r = x + k * stride + c0;
            for (std::int64_t c = 0; c < w; ++c) {
                const double d = r[c] - mean[c];
                sq[c] += d * d;
            }
        }
        // As in the row's layer norm: the mean as a float and what that float misses of it.
        for (std::int64_t c = 0; c < w; ++c) {
            const FloatInverse inv = floatInverse(std::sqrt(sq[c] / count + eps));
            pre[c] = inv.pre;
            inverse[c] = inv.factor;
            m[c] = static_cast<float>(mean[c]);
            rest[c] = static_cast<float>(mean[c] - m[c]);
        }
        // `y` may be `x`: same positions only.
        for (std::int64_t k = 0; k < size; ++k) {
            const float* r = x + k * stride + c0;
            float* to = y + k * stride + c0;
#pragma GCC ivdep
            for (std::int64_t c = 0; c < w; ++c) {
                float v = (r[c] - m[c] - rest[c]) * pre[c] * inverse[c];
                if (scale) v *= scale[k];
                if (shift) v += shift[k];
                to[c] = v;
            }
        }
    }
}

// The exponentials go through a buffer of whole lanes, then into sums in double, lane by lane.
template <class Lanes>
COMPUTE_LANE_INLINE float logSumExpRow(const float* x, std::int64_t n, std::int64_t stride) {
    if (n <= 0) return kMinusInfinity;
    float m = kMinusInfinity;
    if (stride == 1) {
        m = maxOf<Lanes>(x, n);
    } else {
        for (std::int64_t i = 0; i < n; ++i) m = m > x[i * stride] ? m : x[i * stride];
    }
    // All -inf gives -inf and one +inf gives +inf; a NaN goes through the sum, or, where the sum
    // is skipped, is looked for here (the maximum drops a NaN that is not in its last lanes).
    if (m == kMinusInfinity || m == -kMinusInfinity) {
        for (std::int64_t i = 0; i < n; ++i) {
            if (std::isnan(x[i * stride])) return std::numeric_limits<float>::quiet_NaN();
        }
        return m;
    }
    constexpr std::int64_t Width = sizeof(Lanes) / sizeof(float);
    constexpr std::int64_t kChunk = 256;
    float buffer[kChunk];
    double sums[Width] = {};
    for (std::int64_t i0 = 0; i0 < n; i0 += kChunk) {
        const std::int64_t w = std::min(kChunk, n - i0);
        const float* from = x + i0 * stride;
        if (stride == 1) {
            for (std::int64_t j = 0; j < w; ++j) buffer[j] = lanes::expNonPositiveLane(from[j] - m);
        } else {
            for (std::int64_t j = 0; j < w; ++j) buffer[j] = lanes::expNonPositiveLane(from[j * stride] - m);
        }
        std::int64_t j = 0;
        for (; j + Width <= w; j += Width) {
            for (std::int64_t l = 0; l < Width; ++l) sums[l] += buffer[j + l];
        }
        for (; j < w; ++j) sums[0] += buffer[j];
    }
    double sum = 0.0;
    for (double s : sums) sum += s;
    return static_cast<float>(m + std::log(sum));
}

template <class Lanes>
COMPUTE_LANE_INLINE void l2NormalizeRow(const float* x, float* y, std::int64_t n, float epsilon, NormGuard guard) {
    constexpr std::int64_t Width = sizeof(Lanes) / sizeof(float);
    double sums[Width] = {};
    std::int64_t i = 0;
    for (; i + Width <= n; i += Width) {
        for (std::int64_t l = 0; l < Width; ++l) sums[l] += static_cast<double>(x[i + l]) * x[i + l];
    }
    double sq = 0.0;
    for (; i < n; ++i) sq += static_cast<double>(x[i]) * x[i];
    for (double s : sums) sq += s;
    double divisor;
    if (guard == NormGuard::underRoot) {
        divisor = std::sqrt(sq + epsilon);
    } else {
        // std::max would hide a NaN norm; keep it so that the result shows the bad input.
        const double norm = std::sqrt(sq);
        divisor = norm > epsilon || std::isnan(norm) ? norm : epsilon;
    }
    const auto [pre, inverse] = floatInverse(divisor);
    // `y` may be `x`: same positions only.
#pragma GCC ivdep
    for (i = 0; i < n; ++i) y[i] = x[i] * pre * inverse;
}

struct RowSet {
    float (*softmax)(float*, std::int64_t, float);
    float (*softmaxNumerators)(float*, std::int64_t, float);
    void (*softmaxColumns)(float*, std::int64_t, std::int64_t, std::int64_t, float);
    float (*logSumExp)(const float*, std::int64_t, std::int64_t);
    void (*l2Normalize)(const float*, float*, std::int64_t, float, NormGuard);
    void (*layerNormColumns)(const float*, float*, std::int64_t, std::int64_t, std::int64_t, float, const float*, const float*);
};

#define ROW_KERNEL_SET(ATTRIBUTES, NAME, LANES)                                                                          \
    namespace NAME {                                                                                                     \
    ATTRIBUTES float softmax(float* p, std::int64_t n, float scale) { return softmaxRow<LANES>(p, n, scale); }          \
    ATTRIBUTES float softmaxNumerators(float* p, std::int64_t n, float scale) {                                          \
        return softmaxNumeratorsRow<LANES>(p, n, scale);                                                                 \
    }                                                                                                                    \
    ATTRIBUTES void softmaxColumns(float* p, std::int64_t n, std::int64_t stride, std::int64_t columns, float scale) {   \
        softmaxColumnsBlocks(p, n, stride, columns, scale);                                                              \
    }                                                                                                                    \
    ATTRIBUTES float logSumExp(const float* x, std::int64_t n, std::int64_t stride) {                                    \
        return logSumExpRow<LANES>(x, n, stride);                                                                        \
    }                                                                                                                    \
    ATTRIBUTES void l2Normalize(const float* x, float* y, std::int64_t n, float epsilon, NormGuard guard) {              \
        l2NormalizeRow<LANES>(x, y, n, epsilon, guard);                                                                  \
    }                                                                                                                    \
    ATTRIBUTES void layerNormColumns(const float* x, float* y, std::int64_t n, std::int64_t stride, std::int64_t columns, \
                                     float eps, const float* scale, const float* shift) {                                \
        layerNormColumnsBlocks(x, y, n, stride, columns, eps, scale, shift);                                             \
    }                                                                                                                    \
    constexpr RowSet set{softmax, softmaxNumerators, softmaxColumns, logSumExp, l2Normalize, layerNormColumns};                            \
    }

#if defined(__x86_64__)
ROW_KERNEL_SET(__attribute__((target("avx512f,avx512dq,avx512vl,avx2,fma,prefer-vector-width=512"))), avx512, Lanes16)
ROW_KERNEL_SET(__attribute__((target("avx2,fma"))), avx2, Lanes8)
#endif
ROW_KERNEL_SET(, scalar, Lanes4)

const RowSet& setFor(Isa isa) {
#if defined(__x86_64__)
    if (isa == Isa::avx512) return avx512::set;
    if (isa == Isa::avx2) return avx2::set;
#endif
    (void)isa;
    return scalar::set;
}

const RowSet& widestSet() {
    static const RowSet& set = setFor(widest());
    return set;
}
}  // namespace

Isa widest() {
#if defined(__x86_64__)
    const CpuFeatures& f = Cpu::features();
    if (f.avx512Core()) return Isa::avx512;
    if (f.avx2Fma()) return Isa::avx2;
#endif
    return Isa::scalar;
}

float dot(Isa isa, const float* a, const float* b, std::int64_t count) {
#if defined(__x86_64__)
    if (isa != Isa::scalar) return dot256(a, b, count);
#endif
    float sum = 0.0f;
    for (std::int64_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

float dot(const float* a, const float* b, std::int64_t count) {
    static const Isa isa = widest();
    return dot(isa, a, b, count);
}

void layerNorm(Isa isa, const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift) {
#if defined(__x86_64__)
    // Rows shorter than a vector gain nothing from one.
    if (isa == Isa::avx512 && size >= 16) {
        layerNorm512(x, y, size, eps, scale, shift);
        return;
    }
    if (isa != Isa::scalar && size >= 8) {
        layerNorm256(x, y, size, eps, scale, shift);
        return;
    }
#endif
    layerNormScalar(x, y, size, eps, scale, shift);
}

void layerNorm(const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift) {
    static const Isa isa = widest();
    layerNorm(isa, x, y, size, eps, scale, shift);
}

void layerNormColumns(Isa isa, const float* x, float* y, std::int64_t size, std::int64_t stride, std::int64_t columns,
                      float eps, const float* scale, const float* shift) {
    setFor(isa).layerNormColumns(x, y, size, stride, columns, eps, scale, shift);
}
void layerNormColumns(const float* x, float* y, std::int64_t size, std::int64_t stride, std::int64_t columns, float eps,
                      const float* scale, const float* shift) {
    widestSet().layerNormColumns(x, y, size, stride, columns, eps, scale, shift);
}

float softmax(Isa isa, float* row, std::int64_t count, float scale) { return setFor(isa).softmax(row, count, scale); }
float softmax(float* row, std::int64_t count, float scale) { return widestSet().softmax(row, count, scale); }

float softmaxNumerators(Isa isa, float* row, std::int64_t count, float scale) {
    return setFor(isa).softmaxNumerators(row, count, scale);
}
float softmaxNumerators(float* row, std::int64_t count, float scale) {
    return widestSet().softmaxNumerators(row, count, scale);
}

void softmaxColumns(Isa isa, float* data, std::int64_t count, std::int64_t stride, std::int64_t columns, float scale) {
    setFor(isa).softmaxColumns(data, count, stride, columns, scale);
}
void softmaxColumns(float* data, std::int64_t count, std::int64_t stride, std::int64_t columns, float scale) {
    widestSet().softmaxColumns(data, count, stride, columns, scale);
}

float logSumExp(Isa isa, const float* x, std::int64_t count, std::int64_t stride) {
    return setFor(isa).logSumExp(x, count, stride);
}
float logSumExp(const float* x, std::int64_t count, std::int64_t stride) { return widestSet().logSumExp(x, count, stride); }

void l2Normalize(Isa isa, const float* x, float* y, std::int64_t count, float epsilon, NormGuard guard) {
    setFor(isa).l2Normalize(x, y, count, epsilon, guard);
}
void l2Normalize(const float* x, float* y, std::int64_t count, float epsilon, NormGuard guard) {
    widestSet().l2Normalize(x, y, count, epsilon, guard);
}

}  // namespace compute::rows
