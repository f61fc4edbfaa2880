#pragma once

#include <cstddef>

namespace languagemodel {

/// Float loops of the forward pass outside the matrix products, vectorised where the CPU allows
/// (chosen at run time) with a plain version as the reference.
struct VectorKernels {
    /// One head's attention: out = softmax(scale * keys . query) . values over `visible`
    /// positions, whose keys and values are `stride` floats apart. `scores` holds `visible` floats
    /// of scratch.
    static void attend(const float* query, const float* keys, const float* values, std::size_t stride, int visible,
                       int dimension, float scale, float* scores, float* out);
    static void attendPlain(const float* query, const float* keys, const float* values, std::size_t stride, int visible,
                            int dimension, float scale, float* scores, float* out);

    /// gate[i] = silu(gate[i]) * up[i].
    static void siluProduct(float* gate, const float* up, std::size_t n);
    static void siluProductPlain(float* gate, const float* up, std::size_t n);
};

}  // namespace languagemodel
