#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace sonaric {

/// Cosine and sine rows of the rotary position embedding, one row of `headDim` floats per
/// position (rotate-half layout: elements j and j + 64 hold the same angle). Rows of the 512
/// cache positions are precomputed so that a decoding step only copies them; later positions
/// are computed on the fly with the same values a larger table would hold.
struct Qwen3RoPE {
    std::vector<float> invFreq;
    std::int64_t headDim;
    std::vector<float> cosTable;
    std::vector<float> sinTable;
    std::int64_t maxPosition;

    Qwen3RoPE();

    /// Positions must not be negative.
    std::pair<std::vector<float>, std::vector<float>> compute(std::int64_t position) const;
    /// `count` rows from `startPosition` on, row after row; both must not be negative.
    std::pair<std::vector<float>, std::vector<float>> computeRange(std::int64_t startPosition,
                                                                   std::int64_t count) const;
    /// Writes the row of `position` into two buffers of at least `headDim` floats; allocates
    /// nothing for table positions.
    void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;

private:
    void computeRow(std::int64_t position, float* cosRow, float* sinRow) const;
};

}  // namespace sonaric
