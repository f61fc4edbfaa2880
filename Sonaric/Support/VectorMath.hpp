#pragma once

#include <span>
#include <vector>

namespace sonaric {

/// The smallest norm `l2Normalize` divides by, so that a zero vector stays zero.
inline constexpr float l2NormFloor = 1e-12f;

/// `vector` divided by max(its Euclidean norm, 1e-12): unit length, a zero vector stays zero and
/// an empty one is returned as it is. A norm that is not a number passes through.
std::vector<float> l2Normalize(std::span<const float> vector);

/// ln(sum(exp(x))) computed around the largest element, so that large values do not overflow
/// (the sum in double); minus infinity for an empty vector.
float logSumExp(std::span<const float> vector);

/// rows x vector through the single-precision BLAS. Every row must have the vector's length
/// (std::invalid_argument otherwise); no rows give an empty result, empty rows give zeros.
std::vector<float> matrixVectorProduct(const std::vector<std::vector<float>>& rows, std::span<const float> vector);

}  // namespace sonaric
