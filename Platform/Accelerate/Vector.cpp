#include "Platform/Accelerate/Vector.hpp"

#include <limits>

namespace accelerate {

void multiply(const float* a, const float* b, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = a[i] * b[i];
    }
}

float dot(const float* a, const float* b, std::size_t count) {
    // Four independent sums let the compiler keep several multiply-adds in flight without
    // reassociating anything itself (which it may not do under strict floating point).
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < count; ++i) {
        s0 += a[i] * b[i];
    }
    return (s0 + s1) + (s2 + s3);
}

float maximum(const float* values, std::size_t count) {
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] > best) best = values[i];
    }
    return best;
}

void clip(const float* values, float low, float high, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const float v = values[i];
        out[i] = v < low ? low : (v > high ? high : v);
    }
}

}  // namespace accelerate
