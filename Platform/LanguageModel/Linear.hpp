#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/LanguageModel/QuantizedKernels.hpp"
#include "Platform/LanguageModel/SafeTensor.hpp"

namespace compute {
class ThreadPool;
}

namespace languagemodel {

/// y = x W^T (+ bias) for W of shape [outputs, inputs], held either MLX-quantised (inside the
/// weight file's mapping) or dense in float.
class Linear {
public:
    Linear() = default;

    /// Takes `<path>.weight` and, when present, `<path>.scales`, `<path>.biases` and `<path>.bias`
    /// from `tensors`, checking every shape against the expected [outputs, inputs]. Group size and
    /// width come from the shapes and are checked against `groupSize`. Throws LanguageModelError.
    static Linear load(const std::map<std::string, const SafeTensor*>& tensors, const std::string& path, int outputs,
                       int inputs, std::optional<int> groupSize, bool expectBias);

    int outputs() const { return outputs_; }
    int inputs() const { return inputs_; }
    bool isQuantized() const { return quantized_.has_value(); }
    const QuantizedWeights& quantizedWeights() const { return *quantized_; }

    /// Working memory of the products, kept by the caller from one call to the next so that it
    /// is allocated once for a whole forward pass.
    struct Scratch {
        std::vector<float> weights;                    ///< dequantised weights of the float path
        std::vector<QuantizedActivation> activations;  ///< prepared input rows of the fast path
    };

    /// One input vector: y[outputs] = W x (+ bias), on the fast 8-bit-activation path when it applies.
    void apply(const float* x, float* y, compute::ThreadPool& pool) const;
    /// Several layers over the same input vector at once (one token's query, key and value
    /// projections, or gate and up): outputs[i] = W_i x (+ bias_i). On the fast path the input is
    /// prepared once and all layers' rows share one parallel loop; each layer gives exactly what
    /// `apply` gives.
    static void applyTogether(const std::vector<const Linear*>& layers, const float* x, const std::vector<float*>& outputs,
                              compute::ThreadPool& pool);
    /// `count` input rows: Y[count, outputs] = X W^T (+ bias): on the 8-bit-activation prompt
    /// product when the fast path applies, else in float through a matrix multiply.
    void applyRows(const float* x, int count, float* y, compute::ThreadPool& pool, Scratch& scratch) const;
    /// Several layers over the same `count` input rows at once (the query, key and value
    /// projections, or gate and up): outputs[i] = X W_i^T (+ bias_i), [count, layers[i]->outputs()].
    /// The input is prepared once and all layers' rows share one parallel loop.
    static void applyRowsTogether(const std::vector<const Linear*>& layers, const float* x, int count,
                                  const std::vector<float*>& outputs, compute::ThreadPool& pool, Scratch& scratch);
    /// One row of W as floats (an embedding lookup).
    void row(int index, float* out) const;

private:
    /// Whether all `layers` take the fast product over one shared prepared input.
    static bool shareFastProduct(const std::vector<const Linear*>& layers);
    void applySlow(const float* x, float* y, compute::ThreadPool& pool) const;
    void applyRowsSlow(const float* x, int count, float* y, compute::ThreadPool& pool, std::vector<float>& weights) const;
    /// Adds the bias to rows [first, last) of `count` output rows.
    void addBias(float* y, int count, int first, int last) const;

    int outputs_ = 0;
    int inputs_ = 0;
    std::optional<QuantizedWeights> quantized_;
    std::vector<float> dense_;
    std::vector<float> bias_;
};

/// Floats of a tensor of type F32, F16 or BF16. Throws LanguageModelError for another type.
std::vector<float> tensorToFloats(const SafeTensor& tensor);

}  // namespace languagemodel
