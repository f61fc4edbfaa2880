#include "Sonaric/Qwen3/Qwen3RoPE.hpp"

#include "Sonaric/Qwen3/Qwen3AsrConfig.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sonaric {

Qwen3RoPE::Qwen3RoPE()
    : headDim(Qwen3AsrConfig::headDim), maxPosition(Qwen3AsrConfig::maxCacheLength) {
    const std::int64_t half = headDim / 2;
    invFreq.resize(static_cast<std::size_t>(half));
    const float base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    for (std::int64_t k = 0; k < half; ++k)
        invFreq[k] = 1.0f / std::pow(base, static_cast<float>(2 * k) / static_cast<float>(headDim));
    cosTable.resize(static_cast<std::size_t>(maxPosition * headDim));
    sinTable.resize(cosTable.size());
    for (std::int64_t p = 0; p < maxPosition; ++p) computeRow(p, &cosTable[p * headDim], &sinTable[p * headDim]);
}

void Qwen3RoPE::computeRow(std::int64_t position, float* cosRow, float* sinRow) const {
    const std::int64_t half = headDim / 2;
    for (std::int64_t i = 0; i < half; ++i) {
        const float angle = invFreq[i] * static_cast<float>(position);
        cosRow[i] = cosRow[i + half] = std::cos(angle);
        sinRow[i] = sinRow[i + half] = std::sin(angle);
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(std::int64_t position) const {
    return computeRange(position, 1);
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(std::int64_t startPosition,
                                                                          std::int64_t count) const {
    if (startPosition < 0 || count < 0) throw std::invalid_argument("Rotary positions must not be negative");
    std::vector<float> cosRows(static_cast<std::size_t>(count * headDim));
    std::vector<float> sinRows(cosRows.size());
    if (startPosition + count <= maxPosition) {
        std::copy_n(cosTable.begin() + startPosition * headDim, cosRows.size(), cosRows.begin());
        std::copy_n(sinTable.begin() + startPosition * headDim, sinRows.size(), sinRows.begin());
    } else {
        for (std::int64_t r = 0; r < count; ++r)
            computeRow(startPosition + r, &cosRows[r * headDim], &sinRows[r * headDim]);
    }
    return {std::move(cosRows), std::move(sinRows)};
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
    if (position < 0) throw std::invalid_argument("Rotary positions must not be negative");
    if (position < maxPosition) {
        std::copy_n(&cosTable[position * headDim], headDim, cosPtr);
        std::copy_n(&sinTable[position * headDim], headDim, sinPtr);
    } else {
        computeRow(position, cosPtr, sinPtr);
    }
}

}  // namespace sonaric
