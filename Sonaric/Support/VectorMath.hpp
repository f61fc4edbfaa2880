#pragma once

#include <span>
#include <vector>

namespace sonaric {

/// The smallest norm `l2Normalize` divides by, so that a zero vector stays zero.
inline constexpr float l2NormFloor = 1e-12f;

/// `vector` divided by max(its Euclidean norm, 1e-12): unit length, a zero vector stays zero and
/// an empty one is returned as it is. A norm that is not a number passes through.
std::vector<float> l2Normalize(std::span<const float> vector);

}  // namespace sonaric
