#pragma once

#include <bit>
#include <cstdint>

// The exponential of one float as a branch-free formula, inlined into loops that the compiler
// vectorises for each instruction set a kernel is built for (the vector math's maps and the row
// kernels' softmax and logsumexp), so that every caller rounds the same way. Files that include it
// are compiled without trapping math, so that its selects become vector blends.

#define COMPUTE_LANE_INLINE inline __attribute__((always_inline))

namespace compute::lanes {

// e^c = 2^n e^r with n = round(c / ln 2) and |r| <= ln 2 / 2; returns e^r, by a polynomial of
// degree 7 (error about one ulp), and n. Both exponentials below scale it by 2^n their own way.
COMPUTE_LANE_INLINE float expReduced(float c, std::int32_t& n) {
    // Adding 1.5 * 2^23 rounds to an integer in the default rounding mode.
    const float rounded = (c * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    float r = c - rounded * 0.693359375f;  // ln 2 in two parts: the first is exact times any n here
    r = r - rounded * -2.12194440e-4f;
    const float r2 = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    n = static_cast<std::int32_t>(rounded);
    return p * r2 + r + 1.0f;
}

COMPUTE_LANE_INLINE float powerOfTwo(std::int32_t n) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
}

// e^x. 2^n is applied as two factors, so the results that overflow become inf and those in the
// subnormal range are rounded, not flushed.
COMPUTE_LANE_INLINE float expLane(float x) {
    const bool nan = x != x;
    float c = nan ? 0.0f : x;
    c = c < -104.0f ? -104.0f : c;  // e^-104 is below the smallest subnormal float
    c = c > 89.0f ? 89.0f : c;      // e^89 is above the largest float
    std::int32_t n;
    const float p = expReduced(c, n);
    const std::int32_t half = n >> 1;
    const float y = p * powerOfTwo(half) * powerOfTwo(n - half);
    return nan ? x : y;
}

// e^x for x <= 0 or NaN, as a softmax needs it after taking off the maximum: no overflow guard
// and one factor 2^n (results below the smallest normal float become 0); a NaN goes through the
// arithmetic unchanged.
COMPUTE_LANE_INLINE float expNonPositiveLane(float x) {
    const float c = x < -87.0f ? -87.0f : x;
    std::int32_t n;
    const float y = expReduced(c, n) * powerOfTwo(n);
    return x < -87.0f ? 0.0f : y;
}

}  // namespace compute::lanes
