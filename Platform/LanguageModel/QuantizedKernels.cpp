#include "Platform/LanguageModel/QuantizedKernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Half.hpp"

namespace languagemodel {
namespace {

float loadScale(const QuantizedWeights& w, std::size_t index, const std::uint8_t* base) {
    switch (w.scaleType) {
    case QuantizedWeights::ScaleType::f16: {
        std::uint16_t h;
        std::memcpy(&h, base + 2 * index, 2);
        return compute::halfToFloat(h);
    }
    case QuantizedWeights::ScaleType::bf16: {
        std::uint16_t h;
        std::memcpy(&h, base + 2 * index, 2);
        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    case QuantizedWeights::ScaleType::f32: {
        float f;
        std::memcpy(&f, base + 4 * index, 4);
        return f;
    }
    }
    return 0.0f;
}

// Code of element k of a row: widths 2, 4 and 8 never straddle a word.
inline std::uint32_t code(const std::uint8_t* row, int bits, int k) {
    const int bit = k * bits;
    std::uint32_t word;
    std::memcpy(&word, row + (bit / 32) * 4, 4);
    return (word >> (bit % 32)) & ((1u << bits) - 1u);
}

}  // namespace

bool QuantizedKernels::fastPathApplies(const QuantizedWeights& w) {
    return w.bits == 4 && w.groupSize % 64 == 0 && w.cols % 64 == 0 && detail::cpuHasAvx2();
}

namespace {

bool avx512Applies(const QuantizedWeights& w) {
    return w.groupSize == 64 && w.cols % 128 == 0 && w.cols <= 65536 && detail::cpuHasAvx512Vnni();
}

}  // namespace

void QuantizedKernels::matMul(const QuantizedWeights& w, const QuantizedActivation* activations, int count, float* y,
                              int rowBegin, int rowEnd) {
    if (w.cols <= 65536 && detail::cpuHasAvx512Vnni()) {
        detail::matMulPanelsAvx512(w, activations, count, y, rowBegin, rowEnd);
        return;
    }
    detail::matMulPanelsAvx2(w, activations, count, y, rowBegin, rowEnd);
}

void QuantizedKernels::dequantizeRows(const QuantizedWeights& w, int rowBegin, int rowEnd, float* out) {
    if (fastPathApplies(w)) {
        detail::dequantizeRows4Avx2(w, rowBegin, rowEnd, out);
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) * w.bits / 8;
    const int groups = w.cols / w.groupSize;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.packed + rowBytes * r;
        float* o = out + static_cast<std::size_t>(r - rowBegin) * w.cols;
        for (int g = 0; g < groups; ++g) {
            const float s = loadScale(w, static_cast<std::size_t>(r) * groups + g, w.scales);
            const float b = loadScale(w, static_cast<std::size_t>(r) * groups + g, w.biases);
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) o[k] = s * static_cast<float>(code(row, w.bits, k)) + b;
        }
    }
}

void QuantizedKernels::quantizeActivation(const float* x, int cols, QuantizedActivation& out) {
    if (detail::cpuHasAvx2()) {
        detail::quantizeActivationAvx2(x, cols, out);
        return;
    }
    const int blocks = cols / 64;
    out.values.assign(static_cast<std::size_t>((blocks + 1) / 2) * 128, 0);
    out.scales.resize(blocks);
    out.sums.resize(blocks);
    for (int j = 0; j < blocks; ++j) {
        const float* v = x + j * 64;
        float amax = 0.0f, sum = 0.0f;
        for (int k = 0; k < 64; ++k) {
            amax = std::max(amax, std::fabs(v[k]));
            sum += v[k];
        }
        const float d = amax / 127.0f;
        const float inverse = d > 0.0f ? 1.0f / d : 0.0f;
        std::int8_t* evens = out.values.data() + QuantizedActivation::evensOffset(j);
        std::int8_t* odds = out.values.data() + QuantizedActivation::oddsOffset(j);
        for (int m = 0; m < 32; ++m) {
            evens[m] = static_cast<std::int8_t>(std::lrintf(v[2 * m] * inverse));
            odds[m] = static_cast<std::int8_t>(std::lrintf(v[2 * m + 1] * inverse));
        }
        out.scales[j] = d;
        out.sums[j] = sum;
    }
}

void QuantizedKernels::matVec(const QuantizedWeights& w, const float* x, const QuantizedActivation& activation, float* y,
                              int rowBegin, int rowEnd) {
    if (!fastPathApplies(w)) matVecPlain(w, x, y, rowBegin, rowEnd);
    else if (avx512Applies(w)) detail::matMul4Avx512(w, &activation, 1, y, rowBegin, rowEnd);
    else detail::matVec4Avx2(w, activation, y, rowBegin, rowEnd);
}

void QuantizedKernels::matVecPlain(const QuantizedWeights& w, const float* x, float* y, int rowBegin, int rowEnd) {
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) * w.bits / 8;
    const int groups = w.cols / w.groupSize;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.packed + rowBytes * r;
        float total = 0.0f;
        for (int g = 0; g < groups; ++g) {
            float dot = 0.0f, sum = 0.0f;
            for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
                dot += static_cast<float>(code(row, w.bits, k)) * x[k];
                sum += x[k];
            }
            total += loadScale(w, static_cast<std::size_t>(r) * groups + g, w.scales) * dot +
                     loadScale(w, static_cast<std::size_t>(r) * groups + g, w.biases) * sum;
        }
        y[r] = total;
    }
}

namespace detail {

bool cpuHasAvx2() {
    return compute::Cpu::features().avx2Fma();
}

bool cpuHasAvx512Vnni() {
    return compute::Cpu::features().avx512Vnni();
}

}  // namespace detail

}  // namespace languagemodel
