#pragma once

#include <cstddef>
#include <cstdint>

/// Inner loops of the forward pass. Each has a plain version and, when the processor has AVX2,
/// FMA and F16C (checked once at run time), a vectorised one; results agree to float rounding.
/// The row kernels (dot, softmax, layer norm) are compute::rows; GELU is compute::vectormath.
namespace whisper::kernels {

bool hasAvx2();

/// Little-endian binary16 values (any alignment) to float.
void halfToFloat(const std::uint8_t* source, float* destination, std::size_t count);
void dequantizeQ8_0(const std::uint8_t* source, float* destination, std::size_t count);
void dequantizeQ5_0(const std::uint8_t* source, float* destination, std::size_t count);

float dot(const float* a, const float* b, std::size_t count);
/// Dot product of a row of binary16 values with floats.
float dotHalf(const std::uint8_t* a, const float* b, std::size_t count);
/// Dot products of one row of binary16 values with `rows` rows of floats `ldx` apart, reading the
/// halves once: out[r] = dotHalf(a, x + r * ldx, count), to the bit.
void dotHalfRows(const std::uint8_t* a, const float* x, std::size_t ldx, std::size_t rows, std::size_t count, float* out);

/// Dot products of a row of Q8_0 or Q5_0 blocks with floats (count a multiple of 32).
float dotQ8_0(const std::uint8_t* a, const float* b, std::size_t count);
float dotQ5_0(const std::uint8_t* a, const float* b, std::size_t count);

/// y += a * x
void axpy(float a, const float* x, float* y, std::size_t count);
/// y += a * x, x in binary16
void axpyHalf(float a, const std::uint16_t* x, float* y, std::size_t count);
/// y += x
void add(const float* x, float* y, std::size_t count);

/// Frames per tile of attention keys laid out for tiledScoresHalf.
inline constexpr std::size_t kKeyTile = 16;
/// Attention scores of one query (d floats) against binary16 keys laid out in tiles of kKeyTile
/// frames, each tile d rows of kKeyTile values (row i holds dimension i of the tile's frames):
/// scores[t] = q · key_t for all tiles * kKeyTile frames. Each score is summed over the
/// dimensions in order, whatever the tile's place, so a query's scores do not depend on what
/// else is computed beside it.
void tiledScoresHalf(const float* q, const std::uint16_t* keys, std::size_t tiles, std::size_t d, float* scores);
/// out = sum over t of p[t] * values_t, for `frames` binary16 rows of d values; summed over the
/// frames in order.
void weightedSumHalf(const float* p, const std::uint16_t* values, std::size_t frames, std::size_t d, float* out);

/// x <- softmax(scale * x); entries that are -infinity get probability 0.
void softmax(float* x, std::size_t count, float scale);

/// Exact (erf) GELU in place.
void gelu(float* x, std::size_t count);

/// y <- (x - mean) / sqrt(var + 1e-5) * gamma + beta (population variance).
void layerNorm(const float* x, float* y, std::size_t count, const float* gamma, const float* beta);

}  // namespace whisper::kernels
