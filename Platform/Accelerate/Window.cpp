#include "Platform/Accelerate/Window.hpp"

#include <cmath>
#include <numbers>

namespace accelerate {

std::vector<float> hannWindow(std::size_t length, WindowSymmetry symmetry) {
    std::vector<float> window(length);
    if (length == 1) {
        window[0] = 1.0f;
        return window;
    }
    const std::size_t period = symmetry == WindowSymmetry::symmetric ? length - 1 : length;
    // Evaluated in double and rounded once, so every value is the nearest float.
    for (std::size_t n = 0; n < length; ++n) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(period);
        window[n] = static_cast<float>(0.5 * (1.0 - std::cos(phase)));
    }
    return window;
}

}  // namespace accelerate
