#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace compute {

/// Transcendental functions over arrays of floats, vectorised for the widest units the processor
/// has (AVX-512 or AVX2 with FMA, chosen at run time) with a portable fallback. They agree with
/// the C library within a few ulps for results of normal magnitude, follow it for ±inf and NaN,
/// and may flush results below the smallest normal float (about 1.2e-38) to zero.
///
/// (Row reductions built on the same exponential, the softmax and logsumexp, are compute::rows.)
///
/// `x` and `y` may be the same array (in place); otherwise they must not overlap.
namespace vectormath {

/// y = e^x.
void exp(const float* x, float* y, std::size_t n);

/// y = 1 / (1 + e^-x).
void sigmoid(const float* x, float* y, std::size_t n);

/// y = x / (1 + e^-x) (also called swish).
void silu(const float* x, float* y, std::size_t n);

/// y = tanh(x).
void tanh(const float* x, float* y, std::size_t n);

/// y = erf(x).
void erf(const float* x, float* y, std::size_t n);

/// y = x / 2 (1 + erf(x / sqrt 2)), the exact GELU.
void gelu(const float* x, float* y, std::size_t n);

/// Which implementation the calls above use: "avx512", "avx2" or "portable".
const char* implementation();

/// Switches every caller to the implementation `name` if this processor can run it; returns
/// whether it switched. Lets tests check each implementation the machine has.
bool useImplementation(std::string_view name);

}  // namespace vectormath

}  // namespace compute
