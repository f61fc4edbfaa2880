#pragma once

#include <cstdint>

namespace compute {

/// to[c * toLd + r] = from[r * fromLd + c] for a rows x columns matrix of floats, in 16 x 16
/// blocks turned in registers: channel planes to pixels and back, at the speed of the memory.
void transposeFloats(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, float* to, std::int64_t toLd);

/// The same with every value multiplied by `scale` and rounded to BF16 (nearest, ties to even)
/// on the way.
void transposeToBfloat16(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, std::uint16_t* to,
                         std::int64_t toLd, float scale = 1.0f);

}  // namespace compute
