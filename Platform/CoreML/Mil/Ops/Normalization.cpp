// Normalisation: layer_norm over any axes, batch_norm, instance_norm, l2_norm,
// local_response_norm. Statistics are computed in double per row.

#include "Platform/Compute/RowKernels.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace coreml::mil {

namespace {

/// Normalises rows of `size` elements, `inner` apart, of an [outer, size, inner] block:
/// y = (x - mean) / sqrt(var + eps) * scale[k] + shift[k] (scale/shift indexed along the row, or null).
void normaliseRows(const float* x, float* y, std::int64_t outer, std::int64_t size, std::int64_t inner, float eps,
                   const float* scale, const float* shift) {
    alongMiddleAxis(
        outer, size, inner, [&](std::int64_t at) { normaliseRow(x + at, y + at, size, eps, scale, shift); },
        [&](std::int64_t at, std::int64_t columns) {
            compute::rows::layerNormColumns(x + at, y + at, size, inner, columns, eps, scale, shift);
        });
}

}  // namespace

void normaliseRow(const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift) {
    compute::rows::layerNorm(x, y, size, eps, scale, shift);
}

namespace {

// The operations of this family, one named factory each.
struct NormalizationOps {
    static std::unique_ptr<Operation> layerNormOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const bool hasAxes = b.has("axes");
        const auto axes = b.intsParam("axes", std::vector<std::int64_t>{});
        const ValueRef gamma = b.optionalInput("gamma");
        const ValueRef beta = b.optionalInput("beta");
        const float eps = b.floatParam("epsilon", 1e-5f);
        const ValueRef out = b.output(0);
        if (hasAxes) b.noteLayerNorm(x, axes, gamma, beta, eps);
        return makeOp([=](ExecutionContext& c) {
            // Taken before any copy of the input shares its storage (see elementwiseResult).
            Tensor spare = c.reusable(x);
            const Tensor in = asFloat(c.get(x));
            std::vector<std::int64_t> list;
            if (hasAxes) {
                list = normaliseAxes(axes, in.rank());
            } else {
                list.resize(static_cast<std::size_t>(in.rank()));
                std::iota(list.begin(), list.end(), 0);
            }
            Tensor data = in;
            std::vector<std::int64_t> perm;
            const bool contiguous = list.empty() || list.back() - list.front() + 1 == static_cast<std::int64_t>(list.size());
            if (!contiguous) {
                for (std::int64_t d = 0; d < in.rank(); ++d) {
                    if (std::find(list.begin(), list.end(), d) == list.end()) perm.push_back(d);
                }
                perm.insert(perm.end(), list.begin(), list.end());
                data = permute(in, perm);
            }
            const std::int64_t first = contiguous ? (list.empty() ? in.rank() : list.front()) : in.rank() - static_cast<std::int64_t>(list.size());
            const std::int64_t last = contiguous ? (list.empty() ? in.rank() - 1 : list.back()) : in.rank() - 1;
            std::int64_t outer = 1, size = 1, inner = 1;
            for (std::int64_t d = 0; d < data.rank(); ++d) {
                const std::int64_t e = data.shape[static_cast<std::size_t>(d)];
                if (d < first) outer *= e;
                else if (d <= last) size *= e;
                else inner *= e;
            }
            Tensor g, bt;
            if (gamma != kNoValue) {
                g = asFloat(c.get(gamma));
                if (g.count() != size) throw OpFailure("gamma " + shapeText(g.shape) + " does not fit the normalised axes");
            }
            if (beta != kNoValue) {
                bt = asFloat(c.get(beta));
                if (bt.count() != size) throw OpFailure("beta " + shapeText(bt.shape) + " does not fit the normalised axes");
            }
            Tensor o;
            if (contiguous && spare.buffer && spare.isFloat()) {
                o = std::move(spare);
                o.dtype = in.dtype;
            } else {
                o = Tensor::make(in.dtype, data.shape);
            }
            normaliseRows(data.f(), o.f(), outer, size, inner, eps, g.buffer ? g.f() : nullptr, bt.buffer ? bt.f() : nullptr);
            if (!contiguous) {
                std::vector<std::int64_t> inverse(perm.size());
                for (std::size_t k = 0; k < perm.size(); ++k) inverse[static_cast<std::size_t>(perm[k])] = static_cast<std::int64_t>(k);
                o = permute(o, inverse);
            }
            c.set(out, std::move(o));
        });
    }
    /// Per channel: x * scale + shift is the batch norm of x.
    static std::pair<std::vector<float>, std::vector<float>> batchNormAffine(const std::vector<float>& m, const std::vector<float>& v,
                                                                            const std::vector<float>& g, const std::vector<float>& bt,
                                                                            float eps) {
        std::vector<float> scale(m.size()), shift(m.size());
        for (std::size_t k = 0; k < m.size(); ++k) {
            scale[k] = g[k] / std::sqrt(v[k] + eps);
            shift[k] = bt[k] - m[k] * scale[k];
        }
        return {std::move(scale), std::move(shift)};
    }
    /// Notes the scale and shift of a batch norm of constant statistics, so that a load pass
    /// can hand them to the operation that makes its input (a depthwise convolution applies them
    /// as it writes each row).
    static void noteConstantStatistics(OpBuilder& b, ValueRef x, ValueRef mean, ValueRef variance, ValueRef gamma,
                                       ValueRef beta, float eps) {
        const auto constant = [&](ValueRef r) { return r == kNoValue || b.isConstant(r); };
        if (!constant(mean) || !constant(variance) || !constant(gamma) || !constant(beta) || !storedAsFloat(b.outputDType(0))) {
            return;
        }
        const auto m = b.constant(mean).toFloats();
        const auto v = b.constant(variance).toFloats();
        const std::size_t n = m.size();
        const auto g = gamma == kNoValue ? std::vector<float>(n, 1.0f) : b.constant(gamma).toFloats();
        const auto bt = beta == kNoValue ? std::vector<float>(n, 0.0f) : b.constant(beta).toFloats();
        if (n == 0 || v.size() != n || g.size() != n || bt.size() != n) return;
        auto [scale, shift] = batchNormAffine(m, v, g, bt, eps);
        b.noteChannelAffine(x, std::move(scale), std::move(shift));
    }
    static std::unique_ptr<Operation> batchNormOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef mean = b.input("mean");
        const ValueRef variance = b.input("variance");
        const ValueRef gamma = b.optionalInput("gamma");
        const ValueRef beta = b.optionalInput("beta");
        const float eps = b.floatParam("epsilon", 1e-5f);
        const ValueRef out = b.output(0);
        noteConstantStatistics(b, x, mean, variance, gamma, beta, eps);
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            if (in.rank() < 2) throw OpFailure("batch_norm needs rank 2 or more");
            const AxisSplit s = splitAt(in.shape, 1);
            const auto m = c.get(mean).toFloats();
            const auto v = c.get(variance).toFloats();
            const auto g = gamma == kNoValue ? std::vector<float>(static_cast<std::size_t>(s.size), 1.0f) : c.get(gamma).toFloats();
            const auto bt = beta == kNoValue ? std::vector<float>(static_cast<std::size_t>(s.size), 0.0f) : c.get(beta).toFloats();
            const auto n = static_cast<std::size_t>(s.size);
            if (m.size() != n || v.size() != n || g.size() != n || bt.size() != n) {
                throw OpFailure("batch_norm parameters do not match " + std::to_string(s.size) + " channels");
            }
            const auto [scale, shift] = batchNormAffine(m, v, g, bt, eps);
            Tensor o = Tensor::make(in.dtype, in.shape);
            parallelFor(s.outer * s.size, 1, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t row = begin; row < end; ++row) {
                    const std::size_t ch = static_cast<std::size_t>(row % s.size);
                    const float* src = in.f() + row * s.inner;
                    float* dst = o.f() + row * s.inner;
                    for (std::int64_t k = 0; k < s.inner; ++k) dst[k] = src[k] * scale[ch] + shift[ch];
                }
            });
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> instanceNormOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const ValueRef gamma = b.optionalInput("gamma");
        const ValueRef beta = b.optionalInput("beta");
        const float eps = b.floatParam("epsilon", 1e-5f);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            if (in.rank() < 3) throw OpFailure("instance_norm needs rank 3 or more");
            const AxisSplit s = splitAt(in.shape, 1);
            Tensor o = Tensor::make(in.dtype, in.shape);
            normaliseRows(in.f(), o.f(), s.outer * s.size, s.inner, 1, eps, nullptr, nullptr);
            const auto g = gamma == kNoValue ? std::vector<float>() : c.get(gamma).toFloats();
            const auto bt = beta == kNoValue ? std::vector<float>() : c.get(beta).toFloats();
            if ((!g.empty() && static_cast<std::int64_t>(g.size()) != s.size) || (!bt.empty() && static_cast<std::int64_t>(bt.size()) != s.size)) {
                throw OpFailure("instance_norm parameters do not match the channels");
            }
            for (std::int64_t row = 0; row < s.outer * s.size; ++row) {
                const std::size_t ch = static_cast<std::size_t>(row % s.size);
                for (std::int64_t k = 0; k < s.inner; ++k) {
                    float& v = o.f()[row * s.inner + k];
                    if (!g.empty()) v *= g[ch];
                    if (!bt.empty()) v += bt[ch];
                }
            }
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> l2NormOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const float eps = b.floatParam("epsilon", 1e-6f);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            const std::int64_t rank = in.rank();
            std::int64_t size = 1;
            for (std::int64_t d = std::max<std::int64_t>(0, rank - 3); d < rank; ++d) size *= in.shape[static_cast<std::size_t>(d)];
            const std::int64_t rows = size == 0 ? 0 : in.count() / size;
            Tensor o = Tensor::make(in.dtype, in.shape);
            for (std::int64_t r2 = 0; r2 < rows; ++r2) {
                compute::rows::l2Normalize(in.f() + r2 * size, o.f() + r2 * size, size, eps, compute::rows::NormGuard::underRoot);
            }
            c.set(out, std::move(o));
        });
    }
    static std::unique_ptr<Operation> localResponseNormOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t size = b.intParam("size");
        const float alpha = b.floatParam("alpha", 1e-4f);
        const float beta = b.floatParam("beta", 0.75f);
        const float k0 = b.floatParam("k", 1.0f);
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor in = asFloat(c.get(x));
            if (in.rank() < 3) throw OpFailure("local_response_norm needs rank 3 or more");
            const AxisSplit s = splitAt(in.shape, 1);
            Tensor o = Tensor::make(in.dtype, in.shape);
            const std::int64_t half = (size - 1) / 2;
            for (std::int64_t n = 0; n < s.outer; ++n) {
                for (std::int64_t ch = 0; ch < s.size; ++ch) {
                    for (std::int64_t i = 0; i < s.inner; ++i) {
                        double sq = 0.0;
                        for (std::int64_t cc = std::max<std::int64_t>(0, ch - half); cc <= std::min(s.size - 1, ch + size - 1 - half); ++cc) {
                            const float v = in.f()[(n * s.size + cc) * s.inner + i];
                            sq += static_cast<double>(v) * v;
                        }
                        const std::int64_t at = (n * s.size + ch) * s.inner + i;
                        o.f()[at] = static_cast<float>(in.f()[at] / std::pow(k0 + alpha / static_cast<double>(size) * sq, beta));
                    }
                }
            }
            c.set(out, std::move(o));
        });
    }
};

}  // namespace

OpTable normalizationOps() {
    return {
        {"layer_norm", NormalizationOps::layerNormOp},
        {"batch_norm", NormalizationOps::batchNormOp},
        {"instance_norm", NormalizationOps::instanceNormOp},
        {"l2_norm", NormalizationOps::l2NormOp},
        {"local_response_norm", NormalizationOps::localResponseNormOp},
    };
}

}  // namespace coreml::mil
