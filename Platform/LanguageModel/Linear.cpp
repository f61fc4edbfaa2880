#include "Platform/LanguageModel/Linear.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/Compute/Half.hpp"
#include "Platform/Compute/MatrixProduct.hpp"
#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/LanguageModel/LanguageModelError.hpp"

namespace languagemodel {
namespace {

LanguageModelError mismatch(const std::string& what) {
    return LanguageModelError(LanguageModelError::Kind::configurationMismatch, what);
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    return text + "]";
}

const SafeTensor* find(const std::map<std::string, const SafeTensor*>& tensors, const std::string& name) {
    const auto found = tensors.find(name);
    return found == tensors.end() ? nullptr : found->second;
}

void expectShape(const SafeTensor& tensor, std::vector<std::int64_t> shape) {
    if (tensor.shape != shape) {
        throw mismatch("tensor \"" + tensor.name + "\" has shape " + shapeText(tensor.shape) + ", expected " + shapeText(shape));
    }
}

// Rows per piece of work: a prompt's panel is unpacked once for all its tokens; one token's
// pieces only need to be large enough to be worth handing to a thread.
constexpr int promptPanelRows = 32;
constexpr int oneTokenPieceRows = 32;

// Cuts every layer's output rows into pieces of `rows` and runs body(layer index, first row,
// end row) over all of them in a single parallel loop, so that small layers (key and value)
// share the loop with a large one instead of each waiting for its own.
template <typename Body>
void forEachRowPiece(const std::vector<const Linear*>& layers, int rows, compute::ThreadPool& pool, const Body& body) {
    struct Piece {
        std::size_t layer;
        int first;
    };
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        for (int first = 0; first < layers[i]->outputs(); first += rows) pieces.push_back({i, first});
    }
    pool.parallelFor(pieces.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            const Piece piece = pieces[p];
            body(piece.layer, piece.first, std::min(layers[piece.layer]->outputs(), piece.first + rows));
        }
    });
}

}  // namespace

std::vector<float> tensorToFloats(const SafeTensor& tensor) {
    const auto count = static_cast<std::size_t>(tensor.elementCount());
    std::vector<float> out(count);
    switch (tensor.dtype) {
    case SafeTensor::DType::F32: std::memcpy(out.data(), tensor.data, count * 4); break;
    case SafeTensor::DType::F16: {
        std::vector<std::uint16_t> halves(count);
        std::memcpy(halves.data(), tensor.data, count * 2);
        compute::convertHalfToFloat(halves.data(), out.data(), count);
        break;
    }
    case SafeTensor::DType::BF16:
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t h;
            std::memcpy(&h, tensor.data + 2 * i, 2);
            const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
        break;
    default:
        throw LanguageModelError(LanguageModelError::Kind::unsupportedModel,
                                 "tensor \"" + tensor.name + "\" of type " + SafeTensor::dtypeName(tensor.dtype));
    }
    return out;
}

Linear Linear::load(const std::map<std::string, const SafeTensor*>& tensors, const std::string& path, int outputs,
                    int inputs, std::optional<int> groupSize, bool expectBias) {
    Linear linear;
    linear.outputs_ = outputs;
    linear.inputs_ = inputs;
    const SafeTensor* weight = find(tensors, path + ".weight");
    if (!weight) throw mismatch("tensor \"" + path + ".weight\" is missing");
    const SafeTensor* scales = find(tensors, path + ".scales");
    const SafeTensor* biases = find(tensors, path + ".biases");
    if (scales || biases) {
        if (!scales || !biases) throw mismatch("\"" + path + "\" has scales or biases but not both");
        if (weight->dtype != SafeTensor::DType::U32) throw mismatch("quantised tensor \"" + weight->name + "\" is not U32");
        if (scales->shape.size() != 2 || scales->shape[0] != outputs || scales->shape[1] <= 0 ||
            inputs % scales->shape[1] != 0) {
            throw mismatch("tensor \"" + scales->name + "\" has shape " + shapeText(scales->shape) + " for " +
                           std::to_string(outputs) + " outputs of " + std::to_string(inputs) + " inputs");
        }
        const int group = static_cast<int>(inputs / scales->shape[1]);
        if (groupSize && *groupSize != group) {
            throw mismatch("\"" + path + "\" is quantised in groups of " + std::to_string(group) + ", config.json says " +
                           std::to_string(*groupSize));
        }
        expectShape(*biases, scales->shape);
        if (weight->shape.size() != 2 || weight->shape[0] != outputs || weight->shape[1] <= 0) {
            throw mismatch("tensor \"" + weight->name + "\" has shape " + shapeText(weight->shape));
        }
        const std::int64_t bits = weight->shape[1] * 32 / inputs;
        if ((bits != 2 && bits != 4 && bits != 8) || weight->shape[1] * 32 != bits * inputs) {
            throw mismatch("tensor \"" + weight->name + "\" of shape " + shapeText(weight->shape) + " packs no 2-, 4- or 8-bit codes of " +
                           std::to_string(inputs) + " inputs");
        }
        if (scales->dtype != biases->dtype) throw mismatch("\"" + path + "\" has scales and biases of different types");
        QuantizedWeights q;
        q.rows = outputs;
        q.cols = inputs;
        q.bits = static_cast<int>(bits);
        q.groupSize = group;
        q.packed = weight->data;
        q.scales = scales->data;
        q.biases = biases->data;
        switch (scales->dtype) {
        case SafeTensor::DType::F16: q.scaleType = QuantizedWeights::ScaleType::f16; break;
        case SafeTensor::DType::BF16: q.scaleType = QuantizedWeights::ScaleType::bf16; break;
        case SafeTensor::DType::F32: q.scaleType = QuantizedWeights::ScaleType::f32; break;
        default: throw mismatch("tensor \"" + scales->name + "\" is of type " + SafeTensor::dtypeName(scales->dtype));
        }
        linear.quantized_ = q;
    } else {
        expectShape(*weight, {outputs, inputs});
        linear.dense_ = tensorToFloats(*weight);
    }
    const SafeTensor* bias = find(tensors, path + ".bias");
    if (expectBias && !bias) throw mismatch("tensor \"" + path + ".bias\" is missing");
    if (bias) {
        expectShape(*bias, {outputs});
        linear.bias_ = tensorToFloats(*bias);
    }
    return linear;
}

bool Linear::shareFastProduct(const std::vector<const Linear*>& layers) {
    const int inputs = layers.front()->inputs_;
    return std::all_of(layers.begin(), layers.end(), [&](const Linear* layer) {
        return layer->inputs_ == inputs && layer->quantized_ && QuantizedKernels::fastPathApplies(*layer->quantized_);
    });
}

void Linear::addBias(float* y, int count, int first, int last) const {
    if (bias_.empty()) return;
    for (int t = 0; t < count; ++t) {
        float* row = y + static_cast<std::size_t>(t) * outputs_;
        for (int r = first; r < last; ++r) row[r] += bias_[r];
    }
}

void Linear::apply(const float* x, float* y, compute::ThreadPool& pool) const {
    if (shareFastProduct({this})) applyTogether({this}, x, {y}, pool);
    else applySlow(x, y, pool);
}

void Linear::applyTogether(const std::vector<const Linear*>& layers, const float* x, const std::vector<float*>& outputs,
                           compute::ThreadPool& pool) {
    if (!shareFastProduct(layers)) {
        for (std::size_t i = 0; i < layers.size(); ++i) layers[i]->apply(x, outputs[i], pool);
        return;
    }
    QuantizedActivation activation;
    QuantizedKernels::quantizeActivation(x, layers.front()->inputs_, activation);
    forEachRowPiece(layers, oneTokenPieceRows, pool, [&](std::size_t i, int first, int last) {
        const Linear& layer = *layers[i];
        QuantizedKernels::matVec(*layer.quantized_, x, activation, outputs[i], first, last);
        layer.addBias(outputs[i], 1, first, last);
    });
}

// A layer off the fast product: quantised ones through the plain product, dense ones through a
// matrix-vector multiply.
void Linear::applySlow(const float* x, float* y, compute::ThreadPool& pool) const {
    if (quantized_) {
        const QuantizedActivation unused;
        pool.parallelFor(outputs_, 16, [&](std::size_t begin, std::size_t end) {
            QuantizedKernels::matVec(*quantized_, x, unused, y, static_cast<int>(begin), static_cast<int>(end));
        });
    } else {
        compute::matrixProduct(pool, false, true, 1, outputs_, inputs_, 1.0f, x, inputs_, dense_.data(), inputs_, 0.0f,
                               y, outputs_);
    }
    addBias(y, 1, 0, outputs_);
}

void Linear::applyRows(const float* x, int count, float* y, compute::ThreadPool& pool, Scratch& scratch) const {
    applyRowsTogether({this}, x, count, {y}, pool, scratch);
}

void Linear::applyRowsTogether(const std::vector<const Linear*>& layers, const float* x, int count,
                               const std::vector<float*>& outputs, compute::ThreadPool& pool, Scratch& scratch) {
    if (!shareFastProduct(layers)) {
        for (std::size_t i = 0; i < layers.size(); ++i) layers[i]->applyRowsSlow(x, count, outputs[i], pool, scratch.weights);
        return;
    }
    // Every row goes through the same 8-bit-activation product as a single token does, so a
    // prompt gives the same numbers whether it is processed at once or in pieces. Work comes in
    // panels of rows; each panel is unpacked once and then meets every token.
    const int inputs = layers.front()->inputs_;
    if (scratch.activations.size() < static_cast<std::size_t>(count)) scratch.activations.resize(count);
    QuantizedActivation* activations = scratch.activations.data();
    pool.parallelFor(count, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) QuantizedKernels::quantizeActivation(x + t * inputs, inputs, activations[t]);
    });
    forEachRowPiece(layers, promptPanelRows, pool, [&](std::size_t i, int first, int last) {
        const Linear& layer = *layers[i];
        QuantizedKernels::matMul(*layer.quantized_, activations, count, outputs[i], first, last);
        layer.addBias(outputs[i], count, first, last);
    });
}

// Dense weights, or quantised ones the fast product does not take: dequantised, then through a
// float matrix multiply.
void Linear::applyRowsSlow(const float* x, int count, float* y, compute::ThreadPool& pool, std::vector<float>& weights) const {
    const float* w = dense_.data();
    if (quantized_) {
        weights.resize(static_cast<std::size_t>(outputs_) * inputs_);
        pool.parallelFor(outputs_, 16, [&](std::size_t begin, std::size_t end) {
            QuantizedKernels::dequantizeRows(*quantized_, static_cast<int>(begin), static_cast<int>(end),
                                             weights.data() + begin * inputs_);
        });
        w = weights.data();
    }
    compute::matrixProduct(pool, false, true, count, outputs_, inputs_, 1.0f, x, inputs_, w, inputs_, 0.0f, y, outputs_);
    addBias(y, count, 0, outputs_);
}

void Linear::row(int index, float* out) const {
    if (quantized_) QuantizedKernels::dequantizeRows(*quantized_, index, index + 1, out);
    else std::memcpy(out, dense_.data() + static_cast<std::size_t>(index) * inputs_, sizeof(float) * inputs_);
}

}  // namespace languagemodel
