#pragma once

#include <cstddef>

namespace accelerate {

// Element-wise operations on float vectors. Sources and destinations may be the same array
// where an operation reads each element before it writes it (multiply, clip).

/// out[i] = a[i] * b[i].
void multiply(const float* a, const float* b, float* out, std::size_t count);

/// The sum of a[i] * b[i]; 0 for no elements.
float dot(const float* a, const float* b, std::size_t count);

/// The largest value; minus infinity for no elements. NaN values are skipped.
float maximum(const float* values, std::size_t count);

/// out[i] = min(max(values[i], low), high); NaN stays NaN.
void clip(const float* values, float low, float high, float* out, std::size_t count);

}  // namespace accelerate
