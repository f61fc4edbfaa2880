#include "Platform/CoreML/Mil/Ops/Convolution/Convolution.hpp"

#include "Platform/Compute/Transpose.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace coreml::mil {

namespace {

/// Feature maps of a batch row run to megabytes: compared and copied over the pool.
constexpr std::int64_t kCopyGrain = std::int64_t{1} << 16;

bool sameValues(const float* a, const float* b, std::int64_t count) {
    std::atomic<bool> differ{false};
    parallelFor(count, kCopyGrain, [&](std::int64_t begin, std::int64_t end) {
        if (!differ.load(std::memory_order_relaxed) && std::memcmp(a + begin, b + begin, (end - begin) * sizeof(float)) != 0) {
            differ.store(true, std::memory_order_relaxed);
        }
    });
    return !differ.load();
}

void copyValues(float* dst, const float* src, std::int64_t count) {
    parallelFor(count, kCopyGrain, [&](std::int64_t begin, std::int64_t end) { std::memcpy(dst + begin, src + begin, (end - begin) * sizeof(float)); });
}

}  // namespace

ConvolutionArguments ConvolutionArguments::read(OpBuilder& b) {
    ConvolutionArguments a;
    a.x = b.input("x");
    a.weight = b.input("weight");
    a.bias = b.optionalInput("bias");
    a.params = ConvolutionGeometry::read(b, false);
    a.groups = b.intParam("groups", 1);
    a.out = b.output(0);
    if (a.groups < 1) b.fail("groups must be positive");
    return a;
}

Convolution::Convolution(const ConvolutionArguments& a)
    : x_(a.x), weight_(a.weight), bias_(a.bias), out_(a.out), params_(a.params), groups_(a.groups) {}

bool Convolution::takeEpilogue(const Epilogue& e) {
    const Epilogue& had = epilogue_;
    if (e.activation != had.activation || e.scale != had.scale) return false;
    bool taken = false;
    if (e.gatedLinearUnit != had.gatedLinearUnit) {
        taken = e.gatedLinearUnit && takeGatedLinearUnit();
    } else if (e.channelScale != had.channelScale || e.channelShift != had.channelShift || e.channelSilu != had.channelSilu) {
        taken = had.channelScale.empty() && takeChannelAffine(e.channelScale, e.channelShift, e.channelSilu);
    } else if (e.shortcut != had.shortcut) {
        taken = had.shortcut == kNoValue && takeShortcut(e.shortcut);
    } else if (e.reluAfterShortcut != had.reluAfterShortcut) {
        taken = e.reluAfterShortcut && takeRelu();
    } else if (e.norms.size() == had.norms.size() + 1) {
        taken = takeNormalisation(e.norms.back());
    }
    if (taken) epilogue_ = e;
    return taken;
}

/// A layer norm of the time-major sum over its channels (or of the last norm taken), whole rows
/// normalised as the product finishes them.
bool Convolution::takeNormalisation(const RowNormalisation& norm) {
    if (timeMajorShortcut_ == kNoValue || norm.result == kNoValue) return false;
    norms_.push_back(norm);
    return true;
}

/// A convolution module's last pointwise convolution, time-major already, adds the shortcut
/// [N, T, C] like the result's storage. An algorithm that writes its output in a pass of its own
/// can add a residual block's shortcut and apply the relu after it as well.
bool Convolution::takeShortcut(ValueRef other) {
    if (other == kNoValue || gated_) return false;
    if (outputSwapped_) {
        if (timeMajorShortcut_ != kNoValue) return false;
        timeMajorShortcut_ = other;
        return true;
    }
    if (!writesOutputPass() || relu_ || residual_ != kNoValue) return false;
    residual_ = other;
    return true;
}

bool Convolution::takeRelu() {
    if (!writesOutputPass() || relu_ || gated_) return false;
    relu_ = true;
    return true;
}

/// A depthwise convolution applies a batch norm after it (and a silu after that) in the pass that
/// writes each channel's row, sparing two passes over the feature map.
bool Convolution::takeChannelAffine(const std::vector<float>& scale, const std::vector<float>& shift, bool silu) {
    if (depthwiseChannels_ == 0 || static_cast<std::int64_t>(scale.size()) != depthwiseChannels_ || shift.size() != scale.size() ||
        !channelScale_.empty() || gated_ || relu_ || residual_ != kNoValue || outputSwapped_) {
        return false;
    }
    channelScale_ = scale;
    channelShift_ = shift;
    channelSilu_ = silu;
    return true;
}

/// A conformer's pointwise convolution before its gated linear unit writes the unit's result.
bool Convolution::takeGatedLinearUnit() {
    if (!gatesOutput() || gated_ || outputSwapped_ || residual_ != kNoValue || relu_) return false;
    gated_ = true;
    return true;
}

Convolution::Run Convolution::begin(ExecutionContext& c, const Shape& wShape) const {
    Run r;
    r.x = inputSwapped_ ? channelsFirst(asFloat(c.get(x_))) : asFloat(c.get(x_));
    const Tensor& x = r.x;
    if (x.rank() != static_cast<std::int64_t>(wShape.size())) throw OpFailure("input " + shapeText(x.shape) + " and weight " + shapeText(wShape) + " differ in rank");
    r.n = x.shape[0];
    r.cin = x.shape[1];
    r.cout = wShape[0];
    const std::int64_t g = groups_;
    if (r.cin % g != 0 || r.cout % g != 0 || wShape[1] != r.cin / g) {
        throw OpFailure("weight " + shapeText(wShape) + " does not fit input " + shapeText(x.shape) + " with " + std::to_string(g) + " groups");
    }
    r.geo = ConvolutionGeometry::of(x.shape, Shape(wShape.begin() + 2, wShape.end()), params_);
    r.out = Tensor::make(x.dtype, r.geo.outputShape(x.shape, r.cout));
    return r;
}

void Convolution::finishOutput(ExecutionContext& c, Tensor out) const {
    if (gated_) out = gatedLinearUnit(out);
    if (outputSwapped_) out = timeMajor(out);
    if (timeMajorShortcut_ != kNoValue) {
        const Tensor shortcut = timeMajorShortcutValues(c, out.count());
        shortcutFinish(out.f(), shortcut.f(), 1.0f)(out.f(), 1, out.count(), out.count());
    }
    if (!norms_.empty()) {
        const std::int64_t width = weightShape_[0];
        NormalisedRows normalised(c, norms_, out, width);
        normalised.take(out.f(), 0, out.count() / width, width, width);
        normalised.finish(c, out);
    }
    c.set(out_, std::move(out));
}

Tensor Convolution::biasValues(ExecutionContext& c, std::int64_t cout) const {
    if (bias_ == kNoValue) return {};
    Tensor bias = asFloat(c.get(bias_));
    if (bias.count() != cout) throw OpFailure("bias " + shapeText(bias.shape) + " for " + std::to_string(cout) + " channels");
    return bias;
}

Tensor Convolution::shortcutValues(ExecutionContext& c, const Shape& outShape) const {
    if (residual_ == kNoValue) return {};
    Tensor residual = asFloat(c.get(residual_));
    if (residual.shape != outShape) {
        throw OpFailure("the shortcut added to the output has shape " + shapeText(residual.shape) + ", not " + shapeText(outShape));
    }
    return residual;
}

Tensor Convolution::timeMajorShortcutValues(ExecutionContext& c, std::int64_t count) const {
    Tensor shortcut = asFloat(c.get(timeMajorShortcut_));
    if (shortcut.count() != count) {
        throw OpFailure("the shortcut added to the output has shape " + shapeText(shortcut.shape) + ", not " + std::to_string(count) + " values");
    }
    return shortcut;
}

Convolution::Repeats Convolution::findRepeats(const Tensor& x, std::int64_t imageCount) {
    const std::int64_t n = x.shape[0];
    Repeats r;
    r.repeated.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t img = 0; img < n; ++img) {
        r.repeated[img] = img > 0 && sameValues(x.f() + img * imageCount, x.f() + (img - 1) * imageCount, imageCount);
        if (!r.repeated[img]) r.distinct.push_back(img);
    }
    return r;
}

void Convolution::copyRepeats(const Repeats& repeats, Tensor& out, std::int64_t outCount) {
    const auto n = static_cast<std::int64_t>(repeats.repeated.size());
    for (std::int64_t img = 1; img < n; ++img) {
        if (repeats.repeated[img]) copyValues(out.f() + img * outCount, out.f() + (img - 1) * outCount, outCount);
    }
}

void Convolution::ChannelFinish::apply(float* row, std::int64_t count, std::int64_t channel) const {
    if (bias != nullptr) {
        const float v = bias[channel];
        for (std::int64_t k = 0; k < count; ++k) row[k] += v;
    }
    if (scale != nullptr) {
        const float s = scale[channel], t = shift[channel];
        for (std::int64_t k = 0; k < count; ++k) row[k] = row[k] * s + t;
    }
    if (silu) compute::vectormath::silu(row, row, static_cast<std::size_t>(count));
}

Convolution::ChannelFinish Convolution::channelFinish(std::int64_t cout, const Tensor& bias) const {
    if (channelScale_.empty()) return {};
    if (static_cast<std::int64_t>(channelScale_.size()) != cout) {
        throw OpFailure("batch norm of " + std::to_string(channelScale_.size()) + " channels after " + std::to_string(cout));
    }
    return {bias_ != kNoValue ? bias.f() : nullptr, channelScale_.data(), channelShift_.data(), channelSilu_};
}

void Convolution::addBias(ExecutionContext& c, Tensor& out, std::int64_t n, std::int64_t cout, std::int64_t oCount) const {
    const Tensor bias = biasValues(c, cout);
    parallelFor(n * cout, 1, [&](std::int64_t b0, std::int64_t e0) {
        for (std::int64_t row = b0; row < e0; ++row) {
            const float v = bias.f()[row % cout];
            float* p = out.f() + row * oCount;
            for (std::int64_t k = 0; k < oCount; ++k) p[k] += v;
        }
    });
}

void Convolution::writeOutput(const float* from, std::int64_t count, float bias, const float* shortcut, bool relu, float* to) {
    if (shortcut == nullptr && !relu) {
        for (std::int64_t j = 0; j < count; ++j) to[j] = from[j] + bias;
    } else if (shortcut == nullptr) {
        for (std::int64_t j = 0; j < count; ++j) {
            const float v = from[j] + bias;
            to[j] = v > 0.0f ? v : 0.0f;
        }
    } else if (!relu) {
        for (std::int64_t j = 0; j < count; ++j) to[j] = (from[j] + bias) + shortcut[j];
    } else {
        for (std::int64_t j = 0; j < count; ++j) {
            const float v = (from[j] + bias) + shortcut[j];
            to[j] = v > 0.0f ? v : 0.0f;
        }
    }
}

void Convolution::gate(const float* a, const float* b, std::int64_t step, std::int64_t count, float* out) {
    float sig[256];
    for (std::int64_t j0 = 0; j0 < count; j0 += 256) {
        const std::int64_t n = std::min<std::int64_t>(256, count - j0);
        for (std::int64_t j = 0; j < n; ++j) sig[j] = b[(j0 + j) * step];
        compute::vectormath::sigmoid(sig, sig, static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j) out[j0 + j] = a[(j0 + j) * step] * sig[j];
    }
}

void Convolution::transpose(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, float* to, std::int64_t toLd) {
    compute::transposeFloats(from, fromLd, rows, columns, to, toLd);
}

Tensor Convolution::gatedLinearUnit(const Tensor& full) {
    if (full.rank() < 3 || full.shape[1] % 2 != 0) throw OpFailure("a gated linear unit over " + shapeText(full.shape));
    Shape shape = full.shape;
    shape[1] /= 2;
    Tensor out = Tensor::make(full.dtype, shape);
    const std::int64_t half = elementCount(shape) / shape[0];
    const std::int64_t line = half / shape[1];
    parallelFor(shape[0] * shape[1], std::max<std::int64_t>(1, 4096 / std::max<std::int64_t>(line, 1)),
                [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t row = begin; row < end; ++row) {
                        const std::int64_t img = row / shape[1], ch = row % shape[1];
                        const float* a = full.f() + img * 2 * half + ch * line;
                        gate(a, a + half, 1, line, out.f() + row * line);
                    }
                });
    return out;
}

Tensor Convolution::channelsFirst(const Tensor& x) {
    if (x.rank() != 3) throw OpFailure("a time-major input of shape " + shapeText(x.shape));
    Tensor stored = x;
    stored.shape = {x.shape[0], x.shape[2], x.shape[1]};
    return permute(stored, {0, 2, 1});
}

Tensor Convolution::timeMajor(const Tensor& out) {
    Tensor stored = permute(out, {0, 2, 1});
    stored.shape = out.shape;
    return stored;
}

}  // namespace coreml::mil
