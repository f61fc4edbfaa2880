#pragma once

#include <cstdint>
#include <vector>

namespace languagemodel {

/// A view of one MLX affine-quantised matrix [rows, cols]: codes packed least significant bits
/// first into little-endian 32-bit words, one scale and one bias per group of `groupSize`
/// consecutive elements of a row; w = scale * code + bias.
struct QuantizedWeights {
    enum class ScaleType { f16, bf16, f32 };

    int rows = 0;
    int cols = 0;
    int bits = 4;
    int groupSize = 64;
    const std::uint8_t* packed = nullptr;  ///< rows * cols * bits / 8 bytes
    const std::uint8_t* scales = nullptr;  ///< rows * cols / groupSize values of `scaleType`
    const std::uint8_t* biases = nullptr;
    ScaleType scaleType = ScaleType::f16;
};

/// One activation vector in the form the fast product uses: blocks of 64 values quantised to
/// signed 8 bits (even elements first, then odd, to match the nibble order of the weights), with
/// each block's scale and the exact sum of its values.
struct QuantizedActivation {
    /// Blocks come in pairs, laid out as: evens of block 2p, evens of 2p+1, odds of 2p, odds of 2p+1.
    static std::size_t evensOffset(int block) { return static_cast<std::size_t>(block / 2) * 128 + (block % 2) * 32; }
    static std::size_t oddsOffset(int block) { return evensOffset(block) + 64; }

    std::vector<std::int8_t> values;
    std::vector<float> scales;
    std::vector<float> sums;
};

/// Matrix kernels over QuantizedWeights. The plain versions are the reference; the fast ones are
/// used when the CPU has AVX2, FMA and F16C and the layout suits them (4 bits, groups a multiple
/// of 64).
struct QuantizedKernels {
    /// Whether `matVec` takes the fast path for these weights on this CPU.
    static bool fastPathApplies(const QuantizedWeights& weights);

    /// Dequantises rows [rowBegin, rowEnd) into `out` (row-major, cols floats per row).
    static void dequantizeRows(const QuantizedWeights& weights, int rowBegin, int rowEnd, float* out);

    /// Prepares `x` (cols floats) for `matVec`; needed only when the fast path applies.
    static void quantizeActivation(const float* x, int cols, QuantizedActivation& out);

    /// y[r] = sum_k w[r][k] x[k] for r in [rowBegin, rowEnd). The fast path multiplies with the
    /// 8-bit activation and is accurate to about 0.5 %; the plain path is exact float arithmetic.
    static void matVec(const QuantizedWeights& weights, const float* x, const QuantizedActivation& activation,
                       float* y, int rowBegin, int rowEnd);

    /// The fast product of `count` prepared activations at once (a prompt): y[t * rows + r] for
    /// every token t and row r in [rowBegin, rowEnd). Requires fastPathApplies. A token's result
    /// does not depend on `count` or on the other tokens.
    static void matMul(const QuantizedWeights& weights, const QuantizedActivation* activations, int count, float* y,
                       int rowBegin, int rowEnd);

    static void matVecPlain(const QuantizedWeights& weights, const float* x, float* y, int rowBegin, int rowEnd);
};

namespace detail {
bool cpuHasAvx2();
bool cpuHasAvx512Vnni();
void matMulPanelsAvx512(const QuantizedWeights& weights, const QuantizedActivation* activations, int count, float* y,
                        int rowBegin, int rowEnd);
void matMulPanelsAvx2(const QuantizedWeights& weights, const QuantizedActivation* activations, int count, float* y,
                      int rowBegin, int rowEnd);
void matMul4Avx512(const QuantizedWeights& weights, const QuantizedActivation* activations, int count, float* y,
                   int rowBegin, int rowEnd);
void quantizeActivationAvx2(const float* x, int cols, QuantizedActivation& out);
void dequantizeRows4Avx2(const QuantizedWeights& weights, int rowBegin, int rowEnd, float* out);
void matVec4Avx2(const QuantizedWeights& weights, const QuantizedActivation& activation, float* y, int rowBegin,
                 int rowEnd);
}  // namespace detail

}  // namespace languagemodel
