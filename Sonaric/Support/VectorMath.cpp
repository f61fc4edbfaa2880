#include "Sonaric/Support/VectorMath.hpp"

#include <algorithm>
#include <cmath>

namespace sonaric {

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.begin(), vector.end());
    if (out.empty()) return out;
    float sum = 0.0f;
    for (float v : vector) sum += v * v;
    const float norm = std::sqrt(sum);
    // std::max would hide a NaN norm; keep it so that the result shows the bad input.
    const float scale = 1.0f / (norm > l2NormFloor || std::isnan(norm) ? norm : l2NormFloor);
    for (float& v : out) v *= scale;
    return out;
}

}  // namespace sonaric
