#pragma once

#include <cstddef>
#include <cstdint>

/// Inner loops of the forward pass. Each has a plain version and, when the processor has AVX2,
/// FMA and F16C (checked once at run time), a vectorised one; results agree to float rounding.
/// The exponentials (softmax, GELU) come from compute::vectormath.
namespace whisper::kernels {

bool hasAvx2();

/// Little-endian binary16 values (any alignment) to float.
void halfToFloat(const std::uint8_t* source, float* destination, std::size_t count);
void dequantizeQ8_0(const std::uint8_t* source, float* destination, std::size_t count);
void dequantizeQ5_0(const std::uint8_t* source, float* destination, std::size_t count);

float dot(const float* a, const float* b, std::size_t count);
/// Dot product of a row of binary16 values with floats.
float dotHalf(const std::uint8_t* a, const float* b, std::size_t count);

/// Dot products of a row of Q8_0 or Q5_0 blocks with floats (count a multiple of 32).
float dotQ8_0(const std::uint8_t* a, const float* b, std::size_t count);
float dotQ5_0(const std::uint8_t* a, const float* b, std::size_t count);

/// y += a * x
void axpy(float a, const float* x, float* y, std::size_t count);
/// y += a * x, x in binary16
void axpyHalf(float a, const std::uint16_t* x, float* y, std::size_t count);
/// y += x
void add(const float* x, float* y, std::size_t count);

/// x <- softmax(scale * x); entries that are -infinity get probability 0.
void softmax(float* x, std::size_t count, float scale);

/// Exact (erf) GELU in place.
void gelu(float* x, std::size_t count);

/// y <- (x - mean) / sqrt(var + 1e-5) * gamma + beta (population variance).
void layerNorm(const float* x, float* y, std::size_t count, const float* gamma, const float* beta);

}  // namespace whisper::kernels
