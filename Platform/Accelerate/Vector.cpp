#include "Platform/Accelerate/Vector.hpp"

#include "Platform/Compute/RowKernels.hpp"

#include <limits>

namespace accelerate {

void multiply(const float* a, const float* b, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = a[i] * b[i];
    }
}

float dot(const float* a, const float* b, std::size_t count) {
    return compute::rows::dot(a, b, static_cast<std::int64_t>(count));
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
