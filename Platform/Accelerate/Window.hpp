#pragma once

#include <cstddef>
#include <vector>

namespace accelerate {

/// Whether a window's cosine period is its length minus one (symmetric: the first and last
/// values are both 0) or its length (periodic: the window repeats seamlessly, as frames of a
/// short-time transform expect).
enum class WindowSymmetry { symmetric, periodic };

/// Hann window w[n] = 0.5 * (1 - cos(2 pi n / D)) for n = 0 ... length - 1, where D is
/// length - 1 (symmetric) or length (periodic). A window of length 1 is {1}.
std::vector<float> hannWindow(std::size_t length, WindowSymmetry symmetry);

}  // namespace accelerate
