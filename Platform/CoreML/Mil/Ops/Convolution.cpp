// Convolution family on channel-first tensors with 1 to 3 spatial dimensions: conv (im2col +
// GEMM, a direct depthwise kernel, a GEMM-only pointwise path, oneDNN's direct BF16 kernels
// between 2-D feature maps), conv_transpose (GEMM +
// col2im), max/avg/l2 pooling, nearest and bilinear upsampling.

#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"
#include "Platform/Compute/Bfloat16Convolution.hpp"
#include "Platform/Compute/Bfloat16Product.hpp"
#include "Platform/Compute/Transpose.hpp"
#include "Platform/Compute/VectorMath.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

namespace coreml::mil {

namespace {

/// Spatial parameters lifted to exactly three dimensions (missing leading ones are size 1).
struct Geometry {
    std::int64_t in[3] = {1, 1, 1};
    std::int64_t kernel[3] = {1, 1, 1};
    std::int64_t stride[3] = {1, 1, 1};
    std::int64_t dilation[3] = {1, 1, 1};
    std::int64_t before[3] = {0, 0, 0};
    std::int64_t after[3] = {0, 0, 0};
    std::int64_t out[3] = {1, 1, 1};
    std::int64_t inCount() const { return in[0] * in[1] * in[2]; }
    std::int64_t kernelCount() const { return kernel[0] * kernel[1] * kernel[2]; }
    std::int64_t outCount() const { return out[0] * out[1] * out[2]; }
};

struct SpatialParams {
    std::string padType = "valid";
    std::vector<std::int64_t> strides, dilations, pad;
    bool ceilMode = false;
};

SpatialParams readSpatial(OpBuilder& b, bool pooling) {
    SpatialParams p;
    p.padType = b.stringParam("pad_type", std::string("valid"));
    if (p.padType != "valid" && p.padType != "same" && p.padType != "same_lower" && p.padType != "custom") {
        b.unsupported("pad_type '" + p.padType + "'");
    }
    p.strides = b.intsParam("strides", std::vector<std::int64_t>{});
    if (!pooling) p.dilations = b.intsParam("dilations", std::vector<std::int64_t>{});
    p.pad = b.intsParam("pad", std::vector<std::int64_t>{});
    if (pooling) p.ceilMode = b.boolParam("ceil_mode", false);
    return p;
}

Geometry geometry(const Shape& x, const std::vector<std::int64_t>& kernel, const SpatialParams& p) {
    const std::size_t spatial = x.size() - 2;
    if (x.size() < 3 || spatial > 3 || kernel.size() != spatial) {
        throw OpFailure("needs 1 to 3 spatial dimensions matching the kernel, got input " + shapeText(x));
    }
    Geometry g;
    const std::size_t off = 3 - spatial;
    for (std::size_t k = 0; k < spatial; ++k) {
        const std::size_t i = off + k;
        g.in[i] = x[2 + k];
        g.kernel[i] = kernel[k];
        g.stride[i] = p.strides.empty() ? 1 : p.strides.at(k);
        g.dilation[i] = p.dilations.empty() ? 1 : p.dilations.at(k);
        if (g.stride[i] < 1 || g.dilation[i] < 1 || g.kernel[i] < 1) throw OpFailure("strides, dilations and kernel sizes must be positive");
        const std::int64_t effective = (g.kernel[i] - 1) * g.dilation[i] + 1;
        if (p.padType == "custom") {
            if (p.pad.size() != 2 * spatial) throw OpFailure("custom padding needs two entries per spatial dimension");
            g.before[i] = p.pad[2 * k];
            g.after[i] = p.pad[2 * k + 1];
        } else if (p.padType == "same" || p.padType == "same_lower") {
            const std::int64_t total = std::max<std::int64_t>(0, ((g.in[i] + g.stride[i] - 1) / g.stride[i] - 1) * g.stride[i] + effective - g.in[i]);
            const std::int64_t half = total / 2;
            g.before[i] = p.padType == "same" ? half : total - half;
            g.after[i] = total - g.before[i];
        }
        if (g.before[i] < 0 || g.after[i] < 0) throw OpFailure("negative padding");
        const std::int64_t span = g.in[i] + g.before[i] + g.after[i] - effective;
        if (span < 0) throw OpFailure("the kernel is larger than the padded input " + shapeText(x));
        if (p.ceilMode) {
            std::int64_t o = (span + g.stride[i] - 1) / g.stride[i] + 1;
            if (g.before[i] + g.after[i] > 0 && (o - 1) * g.stride[i] >= g.in[i] + g.before[i]) --o;
            g.out[i] = o;
        } else {
            g.out[i] = span / g.stride[i] + 1;
        }
    }
    return g;
}

Shape outputShape(const Shape& x, std::int64_t channels, const Geometry& g) {
    Shape s{x[0], channels};
    const std::size_t spatial = x.size() - 2;
    for (std::size_t k = 0; k < spatial; ++k) s.push_back(g.out[3 - spatial + k]);
    return s;
}

/// cols[(c, kd, kh, kw), (od, oh, ow)] for channels [c0, c0 + channels) of one image.
void im2col(const float* image, std::int64_t channels, const Geometry& g, float* cols) {
    const std::int64_t kCount = g.kernelCount();
    const std::int64_t oCount = g.outCount();
    parallelFor(channels * kCount, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row) {
            const std::int64_t c = row / kCount;
            std::int64_t k = row % kCount;
            const std::int64_t kw = k % g.kernel[2];
            k /= g.kernel[2];
            const std::int64_t kh = k % g.kernel[1];
            const std::int64_t kd = k / g.kernel[1];
            const float* src = image + c * g.inCount();
            float* dst = cols + row * oCount;
            for (std::int64_t od = 0; od < g.out[0]; ++od) {
                const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.before[0];
                for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                    const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
                    float* line = dst + (od * g.out[1] + oh) * g.out[2];
                    if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                        std::fill(line, line + g.out[2], 0.0f);
                        continue;
                    }
                    const float* in = src + (id * g.in[1] + ih) * g.in[2];
                    for (std::int64_t ow = 0; ow < g.out[2]; ++ow) {
                        const std::int64_t iw = ow * g.stride[2] + kw * g.dilation[2] - g.before[2];
                        line[ow] = (iw >= 0 && iw < g.in[2]) ? in[iw] : 0.0f;
                    }
                }
            }
        }
    });
}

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

/// Output rows at least this long make 2-D patches worth gathering from planes (BF16).
constexpr std::int64_t kPlanarRowMinimum = 64;

/// Below this many weights, or input or output channels, a spatial kernel's product stays in fp32.
constexpr std::int64_t kSpatialPreparedMinimum = 4096;
constexpr std::int64_t kSpatialPreparedChannels = 16;

class Conv : public Operation {
public:
    explicit Conv(OpBuilder& b) {
        x_ = b.input("x");
        weight_ = b.input("weight");
        bias_ = b.optionalInput("bias");
        params_ = readSpatial(b, false);
        groups_ = b.intParam("groups", 1);
        out_ = b.output(0);
        if (groups_ < 1) b.fail("groups must be positive");
        if (b.isConstant(weight_)) {
            const Shape& shape = b.constantHeader(weight_).shape;
            if (shape.size() < 3) b.fail("weight must have rank 3 or more");
            if (groups_ > 1 && shape[1] == 1) depthwiseChannels_ = shape[0];
            // A spatial kernel multiplies its weights by every output position, so a small
            // 3x3 layer between feature maps (32 x 32 channels: 9,216 weights) is still a large
            // product. A filter over a raw signal (few input channels) keeps fp32 precision.
            const std::int64_t taps = elementCount(shape) / std::max<std::int64_t>(shape[0] * shape[1], 1);
            const bool spatialProduct = compute::reducedPrecisionProducts() && b.constantHeader(weight_).isFloat() && taps > 1 &&
                                        shape[0] >= kSpatialPreparedChannels && shape[1] >= kSpatialPreparedChannels &&
                                        elementCount(shape) >= kSpatialPreparedMinimum;
            if (groups_ == 1 && shape.size() == 4 && shape[0] >= kSpatialPreparedChannels && shape[1] >= kSpatialPreparedChannels &&
                (preparesWeights(b, weight_) || spatialProduct)) {
                prepareDirect(b, shape);
                return;
            }
            if (groups_ == 1 && shape.size() == 4 && taps > 1 && compute::reducedPrecisionProducts() &&
                (preparesWeights(b, weight_) || spatialProduct)) {
                // Wide 2-D images in BF16 run with the weights on the left of the product, so
                // that they are read and written as [C, H, W] planes (planarProduct); the weights
                // are also prepared below for narrow images of many channels.
                const Tensor w = asFloat(b.constant(weight_));
                planarWeights_.resize(static_cast<std::size_t>(w.count()));
                compute::convertToBfloat16(w.f(), planarWeights_.data(), planarWeights_.size());
            }
            if (groups_ == 1 && (shape.size() == 3 || shape.size() == 4) && taps > 1 && (preparesWeights(b, weight_) || spatialProduct)) {
                // A 1-D or 2-D kernel runs over channels-last images, whose patches are runs of
                // whole pixels: the weights are reordered to [cout, (kh,) kw, cin] to match.
                weightShape_ = shape;
                channelsLast_ = true;
                const Tensor w = asFloat(b.constant(weight_));
                const std::int64_t cout = shape[0], cin = shape[1];
                std::vector<float> reordered(static_cast<std::size_t>(w.count()));
                for (std::int64_t o = 0; o < cout; ++o) {
                    for (std::int64_t ch = 0; ch < cin; ++ch) {
                        for (std::int64_t t = 0; t < taps; ++t) reordered[(o * taps + t) * cin + ch] = w.f()[(o * cin + ch) * taps + t];
                    }
                }
                prepared_ = compute::PreparedWeights::prepare(reordered.data(), compute::PreparedWeights::Source::fp32, true, cin * taps,
                                                              cout, cin * taps);
            } else if (groups_ == 1 && (preparesWeights(b, weight_) || spatialProduct)) {
                // out = W [cout, cin * taps] x columns, run as its transpose with W on the right.
                weightShape_ = shape;
                prepared_ = b.prepareWeights(weight_, shape[0], elementCount(shape) / std::max<std::int64_t>(shape[0], 1), true);
            }
        }
        takeTimeMajorLayouts(b);
    }

    const Epilogue* epilogue() const override { return &epilogue_; }

    /// Takes the one part `e` adds to the present epilogue when a path of this convolution can
    /// apply it (see the take... functions below).
    bool takeEpilogue(const Epilogue& e) override {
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

    void run(ExecutionContext& c) override {
        if (pointwiseOverTime(c)) return;
        const Tensor x = inputSwapped_ ? channelsFirst(asFloat(c.get(x_))) : asFloat(c.get(x_));
        // Prepared weights are read only through their converted form.
        if (!direct_.empty()) {
            directRun(c, x);
            return;
        }
        const bool converted = !prepared_.empty() || !planarWeights_.empty();
        const Tensor w = converted ? Tensor{} : asFloat(c.get(weight_));
        const Shape& wShape = converted ? weightShape_ : w.shape;
        if (x.rank() != static_cast<std::int64_t>(wShape.size())) throw OpFailure("input " + shapeText(x.shape) + " and weight " + shapeText(wShape) + " differ in rank");
        const std::int64_t n = x.shape[0];
        const std::int64_t cin = x.shape[1];
        const std::int64_t cout = wShape[0];
        const std::int64_t g = groups_;
        if (cin % g != 0 || cout % g != 0 || wShape[1] != cin / g) {
            throw OpFailure("weight " + shapeText(wShape) + " does not fit input " + shapeText(x.shape) + " with " + std::to_string(g) + " groups");
        }
        const Geometry geo = geometry(x.shape, Shape(wShape.begin() + 2, wShape.end()), params_);
        Tensor out = Tensor::make(x.dtype, outputShape(x.shape, cout, geo));
        const std::int64_t cig = cin / g;
        const std::int64_t cog = cout / g;
        const std::int64_t kCount = geo.kernelCount();
        const std::int64_t oCount = geo.outCount();
        const std::int64_t iCount = geo.inCount();
        const bool pointwise = kCount == 1 && geo.stride[0] == 1 && geo.stride[1] == 1 && geo.stride[2] == 1 &&
                               geo.before[0] + geo.before[1] + geo.before[2] + geo.after[0] + geo.after[1] + geo.after[2] == 0;
        // A batch row equal to the one before it (one chunk fed once per speaker mask) has the
        // same result: it is copied instead of computed again.
        const std::int64_t imageCount = cin * iCount;
        // The BF16 2-D path over planes finds repeated rows itself, while it reads them for their
        // conversion. It takes images whose output rows are long runs to gather from.
        const bool planar = !planarWeights_.empty() && geo.out[2] >= kPlanarRowMinimum;
        std::vector<std::int64_t> distinct;
        std::vector<char> repeats(static_cast<std::size_t>(n), 0);
        for (std::int64_t img = 0; img < n && !planar; ++img) {
            repeats[img] = img > 0 && sameValues(x.f() + img * imageCount, x.f() + (img - 1) * imageCount, imageCount);
            if (!repeats[img]) distinct.push_back(img);
        }
        // The bias, then an absorbed batch norm and silu, applied to each row as it is written.
        const Tensor channelBias = channelScale_.empty() ? Tensor{} : biasValues(c, cout);
        ChannelFinish finish;
        if (!channelScale_.empty()) {
            if (static_cast<std::int64_t>(channelScale_.size()) != cout) {
                throw OpFailure("batch norm of " + std::to_string(channelScale_.size()) + " channels after " + std::to_string(cout));
            }
            finish = {bias_ != kNoValue ? channelBias.f() : nullptr, channelScale_.data(), channelShift_.data(), channelSilu_};
        }
        const bool depthwisePath = cig == 1 && g > 1 && !pointwise;
        if (depthwisePath) {
            depthwise(x, w, out, geo, cog, finish);
        } else if (converted) {
            // The bias goes into the product or its output pass, sparing a pass of its own.
            const Tensor bias = biasValues(c, cout);
            const Tensor residual = shortcutValues(c, out.shape);
            const float* shortcut = residual_ != kNoValue ? residual.f() : nullptr;
            if (planar) {
                planarProduct(x, out, geo, bias_ != kNoValue ? bias.f() : nullptr, shortcut);
            } else {
                preparedProduct(x, out, geo, distinct, repeats, bias_ != kNoValue ? bias.f() : nullptr, shortcut);
            }
        } else {
            // im2col writes every element, so the scratch need not be cleared; a recycled mapping
            // also spares faulting in fresh pages on every prediction.
            const std::shared_ptr<Buffer> cols = pointwise ? nullptr : Buffer::allocate(cig * kCount * oCount);
            for (const std::int64_t img : distinct) {
                for (std::int64_t grp = 0; grp < g; ++grp) {
                    const float* image = x.f() + (img * cin + grp * cig) * iCount;
                    const float* rhs = image;
                    if (!pointwise) {
                        float* scratch = static_cast<float*>(cols->data());
                        im2col(image, cig, geo, scratch);
                        rhs = scratch;
                    }
                    float* result = out.f() + (img * cout + grp * cog) * oCount;
                    gemm(false, false, cog, oCount, cig * kCount, 1.0f, w.f() + grp * cog * cig * kCount, cig * kCount,
                         rhs, oCount, 0.0f, result, oCount);
                }
            }
        }
        // The channels-last path writes repeated rows from its tiles.
        if (!(cig == 1 && g > 1 && !pointwise) && !planar && !(converted && channelsLast_)) {
            for (std::int64_t img = 1; img < n; ++img) {
                if (repeats[img]) copyValues(out.f() + img * cout * oCount, out.f() + (img - 1) * cout * oCount, cout * oCount);
            }
        }
        if (!channelScale_.empty() && !depthwisePath) {
            parallelFor(n * cout, 1, [&](std::int64_t b0, std::int64_t e0) {
                for (std::int64_t row = b0; row < e0; ++row) finish.apply(out.f() + row * oCount, oCount, row % cout);
            });
        } else if (bias_ != kNoValue && !converted && channelScale_.empty()) {
            const Tensor bias = biasValues(c, cout);
            parallelFor(n * cout, 1, [&](std::int64_t b0, std::int64_t e0) {
                for (std::int64_t row = b0; row < e0; ++row) {
                    const float v = bias.f()[row % cout];
                    float* p = out.f() + row * oCount;
                    for (std::int64_t k = 0; k < oCount; ++k) p[k] += v;
                }
            });
        }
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

private:
    /// 2-D BF16 kernels between feature maps run as oneDNN's direct convolution, whose output
    /// pass also adds the bias, an absorbed shortcut and the activation.
    void prepareDirect(OpBuilder& b, const Shape& shape) {
        weightShape_ = shape;
        const Tensor w = asFloat(b.constant(weight_));
        const auto along = [](const std::vector<std::int64_t>& values, std::size_t k) { return values.empty() ? 1 : values.at(k); };
        if (params_.strides.size() > 2 || params_.dilations.size() > 2) b.fail("a 2-D kernel takes two strides and two dilations");
        direct_ = compute::Bfloat16Convolution(
            w.f(), {.inChannels = shape[1], .outChannels = shape[0], .height = shape[2], .width = shape[3],
                    .strideHeight = along(params_.strides, 0), .strideWidth = along(params_.strides, 1),
                    .dilationHeight = along(params_.dilations, 0), .dilationWidth = along(params_.dilations, 1)});
    }

    /// The bias as fp32 values, one per output channel; empty without a bias.
    Tensor biasValues(ExecutionContext& c, std::int64_t cout) const {
        if (bias_ == kNoValue) return {};
        Tensor bias = asFloat(c.get(bias_));
        if (bias.count() != cout) throw OpFailure("bias " + shapeText(bias.shape) + " for " + std::to_string(cout) + " channels");
        return bias;
    }

    /// An absorbed add's other addend as fp32 values of the output's shape; empty without one.
    Tensor shortcutValues(ExecutionContext& c, const Shape& outShape) const {
        if (residual_ == kNoValue) return {};
        Tensor residual = asFloat(c.get(residual_));
        if (residual.shape != outShape) {
            throw OpFailure("the shortcut added to the output has shape " + shapeText(residual.shape) + ", not " + shapeText(outShape));
        }
        return residual;
    }

    /// The shortcut added to a time-major result of `count` values.
    Tensor timeMajorShortcutValues(ExecutionContext& c, std::int64_t count) const {
        Tensor shortcut = asFloat(c.get(timeMajorShortcut_));
        if (shortcut.count() != count) {
            throw OpFailure("the shortcut added to the output has shape " + shapeText(shortcut.shape) + ", not " + std::to_string(count) + " values");
        }
        return shortcut;
    }

    /// Batch rows equal to the one before them (one chunk fed once per speaker mask) are found
    /// and written by the convolution itself.
    void directRun(ExecutionContext& c, const Tensor& x) const {
        if (x.rank() != 4) throw OpFailure("input " + shapeText(x.shape) + " and weight " + shapeText(weightShape_) + " differ in rank");
        const std::int64_t n = x.shape[0], cin = x.shape[1], cout = weightShape_[0];
        if (cin != weightShape_[1]) throw OpFailure("weight " + shapeText(weightShape_) + " does not fit input " + shapeText(x.shape) + " with 1 groups");
        const Geometry geo = geometry(x.shape, Shape(weightShape_.begin() + 2, weightShape_.end()), params_);
        Tensor out = Tensor::make(x.dtype, outputShape(x.shape, cout, geo));
        const Tensor bias = biasValues(c, cout);
        const Tensor residual = shortcutValues(c, out.shape);
        const std::int64_t imageCount = cin * geo.inCount(), outCount = cout * geo.outCount();
        const compute::Bfloat16Convolution::Padding padding{geo.before[1], geo.after[1], geo.before[2], geo.after[2]};
        std::vector<compute::Bfloat16Convolution::Image> images(static_cast<std::size_t>(n));
        for (std::int64_t img = 0; img < n; ++img) {
            images[img] = {x.f() + img * imageCount, residual_ != kNoValue ? residual.f() + img * outCount : nullptr, out.f() + img * outCount};
        }
        for (std::size_t done = 0; done < images.size();) {
            done += direct_.run(compute::ThreadPool::shared(), std::span(images).subspan(done), geo.in[1], geo.in[2], padding,
                                bias_ != kNoValue ? bias.f() : nullptr, relu_);
        }
        c.set(out_, std::move(out));
    }

    /// A 1-D convolution between [N, T, C] layers (a conformer's convolution module) reads the
    /// transpose before it, or writes the one after it, in that layout itself: a pointwise kernel
    /// is a product straight between rows of T, so neither transpose costs a pass.
    void takeTimeMajorLayouts(OpBuilder& b) {
        inputSwapped_ = b.trailingSwapped(x_);
        if (!prepared_.empty() && !channelsLast_ && weightShape_.size() == 3 && weightShape_[2] == 1 && groups_ == 1) {
            outputSwapped_ = b.storeAs(LayoutOffer::trailingSwapForTranspose);
        }
    }

    /// A layer norm of the time-major sum over its channels (or of the last norm taken), whole
    /// rows normalised as the product finishes them.
    bool takeNormalisation(const RowNormalisation& norm) {
        if (timeMajorShortcut_ == kNoValue || norm.result == kNoValue) return false;
        norms_.push_back(norm);
        return true;
    }

    /// A convolution module's last pointwise convolution, time-major already, adds the shortcut
    /// [N, T, C] like the result's storage. The paths over channels-last patches and over planes
    /// write their output in a pass of their own, which can add a residual block's shortcut and
    /// apply the relu after it as well.
    bool takeShortcut(ValueRef other) {
        if (other == kNoValue || gated_) return false;
        if (outputSwapped_) {
            if (timeMajorShortcut_ != kNoValue) return false;
            timeMajorShortcut_ = other;
            return true;
        }
        if ((!channelsLast_ && direct_.empty()) || relu_ || residual_ != kNoValue) return false;
        residual_ = other;
        return true;
    }

    bool takeRelu() {
        if ((!channelsLast_ && direct_.empty()) || relu_ || gated_) return false;
        relu_ = true;
        return true;
    }

    /// A depthwise convolution applies a batch norm after it (and a silu after that) in the pass
    /// that writes each channel's row, sparing two passes over the feature map.
    bool takeChannelAffine(const std::vector<float>& scale, const std::vector<float>& shift, bool silu) {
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
    bool takeGatedLinearUnit() {
        if (gated_ || outputSwapped_ || residual_ != kNoValue || relu_) return false;
        gated_ = true;
        return true;
    }

    /// [N, 2C, ...] -> [N, C, ...]: the first half of the channels times the sigmoid of the second.
    static Tensor gatedLinearUnit(const Tensor& full) {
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

    /// out[j] = a[j * step] * sigmoid(b[j * step]) for `count` values.
    static void gate(const float* a, const float* b, std::int64_t step, std::int64_t count, float* out) {
        float sig[256];
        for (std::int64_t j0 = 0; j0 < count; j0 += 256) {
            const std::int64_t n = std::min<std::int64_t>(256, count - j0);
            for (std::int64_t j = 0; j < n; ++j) sig[j] = b[(j0 + j) * step];
            compute::vectormath::sigmoid(sig, sig, static_cast<std::size_t>(n));
            for (std::int64_t j = 0; j < n; ++j) out[j0 + j] = a[(j0 + j) * step] * sig[j];
        }
    }

    /// [N, C, T] stored as [N, T, C] -> stored as it is labelled.
    static Tensor channelsFirst(const Tensor& x) {
        if (x.rank() != 3) throw OpFailure("a time-major input of shape " + shapeText(x.shape));
        Tensor stored = x;
        stored.shape = {x.shape[0], x.shape[2], x.shape[1]};
        return permute(stored, {0, 2, 1});
    }

    /// [N, C, T] -> stored as [N, T, C], still labelled [N, C, T].
    static Tensor timeMajor(const Tensor& out) {
        Tensor stored = permute(out, {0, 2, 1});
        stored.shape = out.shape;
        return stored;
    }

    /// A pointwise kernel with its input or its output time-major: per image one product of
    /// [T, cin] rows (or the transpose of the [cin, T] planes) by the prepared weights, written as
    /// [T, cout] rows, or turned into channel planes block by block while each is still in cache.
    /// False when the kernel is not pointwise.
    bool pointwiseOverTime(ExecutionContext& c) const {
        if ((!inputSwapped_ && !outputSwapped_) || prepared_.empty() || channelsLast_ || groups_ != 1 ||
            weightShape_.size() != 3 || weightShape_[2] != 1) {
            return false;
        }
        const Tensor x = asFloat(c.get(x_));
        if (x.rank() != 3 || x.shape[1] != weightShape_[1]) return false;
        const Geometry geo = geometry(x.shape, {1}, params_);
        if (geo.stride[2] != 1 || geo.before[2] != 0 || geo.after[2] != 0 || geo.out[2] != geo.in[2]) return false;
        const std::int64_t n = x.shape[0], cin = x.shape[1], positions = x.shape[2], cout = weightShape_[0];
        const Tensor bias = biasValues(c, cout);
        const float* added = bias_ != kNoValue ? bias.f() : nullptr;
        // A gated linear unit halves the channels: each product block of whole [T, 2C] rows is
        // gated in cache as it is turned into planes; a block of some columns only (a product
        // split by columns) is turned into planes of all 2C channels, gated at the end.
        const std::int64_t channels = gated_ ? cout / 2 : cout;
        Tensor out = Tensor::make(x.dtype, {n, channels, positions});
        thread_local std::vector<float> scratch;
        thread_local std::vector<float> ungated;
        if (gated_) ungated.resize(static_cast<std::size_t>(positions * cout));
        float* const planes = ungated.data();
        if (!outputSwapped_) scratch.resize(static_cast<std::size_t>(positions * cout));
        std::optional<NormalisedRows> normalised;
        if (outputSwapped_ && timeMajorShortcut_ != kNoValue && !norms_.empty()) normalised.emplace(c, norms_, out, cout);
        // The pool's threads see their own thread_local: they are given this one's address.
        float* const products = scratch.data();
        for (std::int64_t img = 0; img < n; ++img) {
            const float* image = x.f() + img * cin * positions;
            float* const result = out.f() + img * channels * positions;
            const std::int64_t lda = inputSwapped_ ? cin : positions;
            if (outputSwapped_ && timeMajorShortcut_ != kNoValue) {
                const Tensor shortcut = timeMajorShortcutValues(c, out.count());
                // Rows of every image are offsets from the first image's start.
                prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, result, cout,
                                   shortcutFinish(out.f(), shortcut.f(), 1.0f, {}, normalised ? &*normalised : nullptr));
                continue;
            }
            if (outputSwapped_) {
                prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, result, cout);
                continue;
            }
            std::atomic<bool> partial{false};
            const compute::PreparedWeights::Finish toPlanes = [&](float* block, std::int64_t rows, std::int64_t columns, std::int64_t ld) {
                const std::int64_t at = block - products;
                const std::int64_t first = at / cout, column = at % cout;
                if (!gated_) {
                    transpose(block, ld, rows, columns, result + column * positions + first, positions);
                } else if (columns == cout) {
                    for (std::int64_t r = 0; r < rows; ++r) gate(block + r * ld, block + r * ld + channels, 1, channels, block + r * ld);
                    transpose(block, ld, rows, channels, result + first, positions);
                } else {
                    transpose(block, ld, rows, columns, planes + column * positions + first, positions);
                    partial.store(true, std::memory_order_relaxed);
                }
            };
            prepared_.multiply(compute::ThreadPool::shared(), !inputSwapped_, positions, 1.0f, image, lda, added, products, cout,
                               toPlanes);
            if (partial.load(std::memory_order_relaxed)) {
                // The product splits every range of rows by the same columns: all blocks were partial.
                parallelFor(channels, 1, [&](std::int64_t begin, std::int64_t end) {
                    for (std::int64_t ch = begin; ch < end; ++ch) {
                        gate(planes + ch * positions, planes + (ch + channels) * positions, 1, positions, result + ch * positions);
                    }
                });
            }
        }
        if (normalised) normalised->finish(c, out);
        c.set(out_, std::move(out));
        return true;
    }

    /// out = W x patches with the prepared weights, in tiles of output positions that stay in
    /// cache: each chunk gathers its positions' patches (one row of cin x taps values per
    /// position), multiplies them on its own thread and writes the channels back in place, so
    /// no image-sized column matrix is ever built or transposed.
    void preparedProduct(const Tensor& x, Tensor& out, const Geometry& geo, const std::vector<std::int64_t>& images,
                         const std::vector<char>& repeats, const float* bias, const float* shortcut) const {
        const std::int64_t cin = x.shape[1];
        const std::int64_t cout = weightShape_[0];
        const std::int64_t kCount = geo.kernelCount();
        const std::int64_t depth = cin * kCount;
        const std::int64_t oCount = geo.outCount();
        const std::int64_t iCount = geo.inCount();
        if (kCount == 1 && geo.stride[0] * geo.stride[1] * geo.stride[2] == 1 &&
            geo.before[0] + geo.before[1] + geo.before[2] + geo.after[0] + geo.after[1] + geo.after[2] == 0) {
            pointwiseProduct(x, out, oCount, images, bias);
            return;
        }
        // About 256 KB of patches per tile.
        const std::int64_t tileRows = std::clamp<std::int64_t>((std::int64_t{1} << 16) / std::max<std::int64_t>(depth, 1), 16, 1024);
        const std::int64_t tiles = (oCount + tileRows - 1) / tileRows;
        if (channelsLast_) {
            // One image at a time: turned channels-last, then its tiles over the pool.
            const std::shared_ptr<Buffer> turned = Buffer::allocate(cin * iCount);
            float* const pixels = static_cast<float*>(turned->data());
            std::vector<std::int64_t> targets;
            for (const std::int64_t img : images) {
                // This row and the rows after it that repeat it take the same tiles.
                targets.assign(1, img);
                for (std::int64_t next = img + 1; next < x.shape[0] && repeats[static_cast<std::size_t>(next)]; ++next) targets.push_back(next);
                const float* image = x.f() + img * cin * iCount;
                constexpr std::int64_t block = 64;
                parallelFor((iCount + block - 1) / block, 1, [&](std::int64_t begin, std::int64_t end) {
                    const std::int64_t p0 = begin * block;
                    transpose(image + p0, iCount, cin, std::min(iCount, end * block) - p0, pixels + p0 * cin, cin);
                });
                parallelFor(tiles, 1, [&](std::int64_t begin, std::int64_t end) {
                    thread_local std::vector<float> patches;
                    thread_local std::vector<float> products;
                    for (std::int64_t t = begin; t < end; ++t) {
                        const std::int64_t first = t * tileRows;
                        const std::int64_t rows = std::min(tileRows, oCount - first);
                        patches.resize(static_cast<std::size_t>(rows * depth));
                        products.resize(static_cast<std::size_t>(rows * cout));
                        gatherPixelPatches(pixels, cin, geo, first, rows, patches.data());
                        prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, patches.data(), depth, bias, products.data(), cout);
                        for (const std::int64_t target : targets) {
                            const std::int64_t at = target * cout * oCount + first;
                            scatterChannels(products.data(), rows, cout, out.f() + at, oCount);
                            if (shortcut == nullptr && !relu_) continue;
                            // The tile's planes were just written and are still in cache.
                            for (std::int64_t o = 0; o < cout; ++o) {
                                float* values = out.f() + at + o * oCount;
                                writeOutput(values, rows, 0.0f, shortcut != nullptr ? shortcut + at + o * oCount : nullptr, relu_, values);
                            }
                        }
                    }
                });
            }
            return;
        }
        parallelFor(static_cast<std::int64_t>(images.size()) * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
            thread_local std::vector<float> patches;
            thread_local std::vector<float> products;
            for (std::int64_t t = begin; t < end; ++t) {
                const std::int64_t img = images[static_cast<std::size_t>(t / tiles)];
                const std::int64_t first = (t % tiles) * tileRows;
                const std::int64_t rows = std::min(tileRows, oCount - first);
                patches.resize(static_cast<std::size_t>(rows * depth));
                products.resize(static_cast<std::size_t>(rows * cout));
                gatherPatches(x.f() + img * cin * iCount, cin, geo, first, rows, patches.data());
                // A loop started inside a chunk runs on this thread alone.
                prepared_.multiply(compute::ThreadPool::shared(), false, rows, 1.0f, patches.data(), depth, bias, products.data(), cout);
                scatterChannels(products.data(), rows, cout, out.f() + img * cout * oCount + first, oCount);
            }
        });
    }

    /// out [cout, positions] = W [cout, cin x taps] x patches [cin x taps, positions] in BF16, the
    /// weights on the left: a tile of positions gathers its patch rows (each a run of an input
    /// row), one single-threaded product per tile writes [cout, tile], and that block goes into
    /// the output planes with the bias, so the planes are never turned channels-last and back.
    /// The input is first converted to BF16 once, with its padding around it, which makes every
    /// patch row a plain copy. Batch rows equal to the one converted (one window fed once per
    /// speaker) are found in the same pass and get their output written from the same tiles.
    void planarProduct(const Tensor& x, Tensor& out, const Geometry& geo, const float* bias, const float* residual) const {
        const std::int64_t n = x.shape[0];
        const std::int64_t cin = x.shape[1];
        const std::int64_t cout = weightShape_[0];
        const std::int64_t kCount = geo.kernelCount();
        const std::int64_t depth = cin * kCount;
        const std::int64_t oCount = geo.outCount();
        const std::int64_t iCount = geo.inCount();
        const std::int64_t paddedH = geo.in[1] + geo.before[1] + geo.after[1];
        const std::int64_t paddedW = geo.in[2] + geo.before[2] + geo.after[2];
        const std::int64_t plane = paddedH * paddedW;
        // About 256 KB of BF16 patches per tile, and tiles enough for every thread twice.
        const std::int64_t threads = compute::ThreadPool::shared().threads();
        const std::int64_t most = std::clamp<std::int64_t>((std::int64_t{1} << 17) / std::max<std::int64_t>(depth, 1), 64, 4096);
        std::int64_t tiles = (oCount + most - 1) / most;
        tiles = std::max(tiles, std::min((oCount + 63) / 64, 2 * threads));
        const std::int64_t tileSize = ((oCount + tiles - 1) / tiles + 63) / 64 * 64;
        tiles = (oCount + tileSize - 1) / tileSize;
        // Late layers have few positions and many channels: their output channels are split too,
        // so every thread has a share and each share of the weights stays in its cache.
        std::int64_t parts = 1;
        while (tiles * parts < 4 * threads && cout % (2 * parts) == 0 && cout / (2 * parts) >= 64) parts *= 2;
        const std::int64_t partRows = cout / parts;
        const std::int64_t blockElements = static_cast<std::int64_t>(compute::Bfloat16Product::packedBlockBytes(depth) / 2);
        thread_local std::vector<std::uint16_t> paddedImage;
        paddedImage.assign(static_cast<std::size_t>(cin * plane), 0);
        std::uint16_t* const padded = paddedImage.data();
        const std::uint16_t* const weights = planarWeights_.data();
        std::vector<char> done(static_cast<std::size_t>(n), 0);
        std::vector<std::int64_t> targets;
        for (std::int64_t img = 0; img < n; ++img) {
            if (done[img]) continue;
            const float* image = x.f() + img * cin * iCount;
            // Rows after this one that may equal it; each is read once, line by line, beside it.
            std::vector<std::int64_t> candidates;
            for (std::int64_t other = img + 1; other < n; ++other) {
                if (!done[other]) candidates.push_back(other);
            }
            std::unique_ptr<std::atomic<bool>[]> differs(new std::atomic<bool>[candidates.size() + 1]);
            for (std::size_t k = 0; k <= candidates.size(); ++k) differs[k].store(false);
            parallelFor(cin * geo.in[1], 8, [&](std::int64_t begin, std::int64_t end) {
                const std::size_t bytes = static_cast<std::size_t>(geo.in[2]) * sizeof(float);
                for (std::int64_t line = begin; line < end; ++line) {
                    const std::int64_t ch = line / geo.in[1], ih = line % geo.in[1];
                    const float* from = image + line * geo.in[2];
                    compute::convertToBfloat16(from, padded + ch * plane + (ih + geo.before[1]) * paddedW + geo.before[2],
                                               static_cast<std::size_t>(geo.in[2]));
                    for (std::size_t k = 0; k < candidates.size(); ++k) {
                        if (differs[k].load(std::memory_order_relaxed)) continue;
                        if (std::memcmp(from, x.f() + candidates[k] * cin * iCount + line * geo.in[2], bytes) != 0) {
                            differs[k].store(true, std::memory_order_relaxed);
                        }
                    }
                }
            });
            targets.assign(1, img);
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                if (differs[k].load()) break;  // only a run of equal rows: a later one is compared with its own
                targets.push_back(candidates[k]);
            }
            for (const std::int64_t t : targets) done[t] = 1;
            parallelFor(tiles * parts, 1, [&](std::int64_t begin, std::int64_t end) {
                thread_local std::vector<std::uint16_t> packed;
                thread_local std::vector<float> products;
                for (std::int64_t task = begin; task < end; ++task) {
                    // The parts of one tile are neighbours, so a thread taking several gathers once.
                    const std::int64_t t = task / parts;
                    const std::int64_t o0 = (task % parts) * partRows;
                    const std::int64_t first = t * tileSize;
                    const std::int64_t columns = std::min(tileSize, oCount - first);
                    if (task == begin || o0 == 0) gatherPackedPatches(padded, paddedW, plane, geo, depth, first, columns, blockElements, packed);
                    products.resize(static_cast<std::size_t>(partRows * columns));
                    compute::Bfloat16Product{1, partRows, columns, depth, compute::Bfloat16Layout::packed}.run(
                        weights + o0 * depth, packed.data(), products.data());
                    for (const std::int64_t target : targets) {
                        const std::int64_t at = (target * cout + o0) * oCount + first;
                        for (std::int64_t o = 0; o < partRows; ++o) {
                            writeOutput(products.data() + o * columns, columns, bias != nullptr ? bias[o0 + o] : 0.0f,
                                        residual != nullptr ? residual + at + o * oCount : nullptr, relu_, out.f() + at + o * oCount);
                        }
                    }
                }
            });
        }
    }

    /// to = from + bias (+ shortcut), then the activation when one was absorbed: the same
    /// operations in the same order as the separate steps, so the result is the same.
    static void writeOutput(const float* from, std::int64_t count, float bias, const float* shortcut, bool relu, float* to) {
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

    /// The patches [(c, kh, kw), j] of the output positions [first, first + columns) of one padded
    /// BF16 image, written straight into the product's packed layout, the one prepared weights
    /// have (blocks of 64 columns; in a block, rows in groups of 16, each group 8 pairs of rows
    /// interleaved column by column), so the product reads them as they are. A pair of rows is
    /// two runs of input rows for each output row the tile touches (every other value for a
    /// stride of two). Padding (rows past the depth, columns past the last) is zero.
    static void gatherPackedPatches(const std::uint16_t* padded, std::int64_t paddedW, std::int64_t plane, const Geometry& g,
                                    std::int64_t depth, std::int64_t first, std::int64_t columns, std::int64_t blockElements,
                                    std::vector<std::uint16_t>& packed) {
        constexpr std::int64_t width = 64;
        const std::int64_t blocks = (columns + width - 1) / width;
        packed.resize(static_cast<std::size_t>(blocks * blockElements));
        // Every value is written below when the blocks are full and the depth fills whole groups.
        const bool whole = columns % width == 0 && depth % 16 == 0 && blockElements == depth * width;
        if (!whole) std::fill(packed.begin(), packed.end(), std::uint16_t{0});
        const std::int64_t sh = g.stride[1], sw = g.stride[2];
        const std::int64_t taps = g.kernel[1] * g.kernel[2];
        // Where patch row kk starts in the padded image for output position (0, 0).
        const auto origin = [&](std::int64_t kk) {
            const std::int64_t c = kk / taps, kh = (kk % taps) / g.kernel[2], kw = kk % g.kernel[2];
            return padded + c * plane + kh * g.dilation[1] * paddedW + kw * g.dilation[2];
        };
        for (std::int64_t kk = 0; kk < depth; kk += 2) {
            const std::uint16_t* even = origin(kk);
            const std::uint16_t* odd = kk + 1 < depth ? origin(kk + 1) : nullptr;
            std::uint16_t* rows = packed.data() + (kk / 16) * (16 * width) + ((kk % 16) / 2) * (2 * width);
            std::int64_t j = 0;
            while (j < columns) {
                const std::int64_t o = first + j;
                const std::int64_t oh = o / g.out[2], ow = o % g.out[2];
                // A run within one output row and one block of columns.
                const std::int64_t run = std::min({g.out[2] - ow, columns - j, width - j % width});
                const std::int64_t at = oh * sh * paddedW + ow * sw;
                std::uint16_t* dst = rows + (j / width) * blockElements + (j % width) * 2;
                const std::uint16_t* a = even + at;
                if (odd == nullptr) {
                    for (std::int64_t t = 0; t < run; ++t) dst[2 * t] = a[t * sw];
                } else if (sw == 1) {
                    const std::uint16_t* b = odd + at;
                    for (std::int64_t t = 0; t < run; ++t) {
                        dst[2 * t] = a[t];
                        dst[2 * t + 1] = b[t];
                    }
                } else {
                    const std::uint16_t* b = odd + at;
                    for (std::int64_t t = 0; t < run; ++t) {
                        dst[2 * t] = a[t * sw];
                        dst[2 * t + 1] = b[t * sw];
                    }
                }
                j += run;
            }
        }
    }

    /// A 1x1 kernel over every position: the image's [cin, positions] planes are already op(A)
    /// of a transposed product, so no patches are gathered. One product per image, split over
    /// the pool by the product itself (its weight columns stay in each thread's cache), with the
    /// bias added inside it, then its [positions, cout] result turned into channel planes.
    void pointwiseProduct(const Tensor& x, Tensor& out, std::int64_t positions, const std::vector<std::int64_t>& images,
                          const float* bias) const {
        const std::int64_t cin = x.shape[1];
        const std::int64_t cout = weightShape_[0];
        thread_local std::vector<float> scratch;
        scratch.resize(static_cast<std::size_t>(positions * cout));
        // The pool's threads see their own thread_local: they are given this one's address.
        float* const products = scratch.data();
        constexpr std::int64_t block = 64;
        for (const std::int64_t img : images) {
            prepared_.multiply(compute::ThreadPool::shared(), true, positions, 1.0f, x.f() + img * cin * positions, positions,
                               bias, products, cout);
            float* const planes = out.f() + img * cout * positions;
            parallelFor((positions + block - 1) / block, 1, [&](std::int64_t begin, std::int64_t end) {
                const std::int64_t first = begin * block;
                scatterChannels(products + first * cout, std::min(positions, end * block) - first, cout,
                                planes + first, positions);
            });
        }
    }

    /// result[ch * stride + r] = products[r, ch]: a tile of positions back into channel planes.
    static void scatterChannels(const float* products, std::int64_t rows, std::int64_t channels, float* result,
                                std::int64_t stride) {
        transpose(products, channels, rows, channels, result, stride);
    }

    /// to[c * toLd + r] = from[r * fromLd + c] for a rows x columns matrix.
    static void transpose(const float* from, std::int64_t fromLd, std::int64_t rows, std::int64_t columns, float* to,
                          std::int64_t toLd) {
        compute::transposeFloats(from, fromLd, rows, columns, to, toLd);
    }

    /// patches[r, (kh, kw, c)] for the output positions [first, first + rows) of one channels-last
    /// 1-D or 2-D image: each tap is a run of `channels` floats, and the taps of a kernel row that lie
    /// inside the input are one run.
    static void gatherPixelPatches(const float* pixels, std::int64_t channels, const Geometry& g, std::int64_t first,
                                   std::int64_t rows, float* patches) {
        const std::int64_t rowRun = g.kernel[2] * channels;
        float* dst = patches;
        for (std::int64_t o = first; o < first + rows; ++o) {
            const std::int64_t oh = o / g.out[2];
            const std::int64_t ow = o % g.out[2];
            const std::int64_t w0 = ow * g.stride[2] - g.before[2];
            const bool whole = g.dilation[2] == 1 && w0 >= 0 && w0 + g.kernel[2] <= g.in[2];
            for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
                if (ih < 0 || ih >= g.in[1]) {
                    std::fill(dst, dst + rowRun, 0.0f);
                    dst += rowRun;
                    continue;
                }
                const float* line = pixels + ih * g.in[2] * channels;
                if (whole) {
                    std::copy_n(line + w0 * channels, rowRun, dst);
                    dst += rowRun;
                    continue;
                }
                for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                    const std::int64_t iw = w0 + kw * g.dilation[2];
                    if (iw >= 0 && iw < g.in[2]) std::copy_n(line + iw * channels, channels, dst);
                    else std::fill(dst, dst + channels, 0.0f);
                    dst += channels;
                }
            }
        }
    }

    /// patches[r, (c, kd, kh, kw)] for the output positions [first, first + rows) of one image.
    static void gatherPatches(const float* image, std::int64_t channels, const Geometry& g, std::int64_t first, std::int64_t rows,
                              float* patches) {
        const std::int64_t plane = g.out[1] * g.out[2];
        float* dst = patches;
        for (std::int64_t o = first; o < first + rows; ++o) {
            const std::int64_t od = o / plane;
            const std::int64_t oh = (o % plane) / g.out[2];
            const std::int64_t ow = o % g.out[2];
            const std::int64_t w0 = ow * g.stride[2] - g.before[2];
            // Whether every tap of a kernel row falls inside the input row.
            const bool whole = w0 >= 0 && w0 + (g.kernel[2] - 1) * g.dilation[2] < g.in[2];
            for (std::int64_t c = 0; c < channels; ++c) {
                const float* src = image + c * g.inCount();
                for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
                    const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.before[0];
                    for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                        const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
                        if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1]) {
                            std::fill(dst, dst + g.kernel[2], 0.0f);
                            dst += g.kernel[2];
                            continue;
                        }
                        const float* line = src + (id * g.in[1] + ih) * g.in[2];
                        if (whole && g.dilation[2] == 1) {
                            // A plain loop: a library copy call would cost more than three floats.
                            for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) dst[kw] = line[w0 + kw];
                            dst += g.kernel[2];
                            continue;
                        }
                        for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                            const std::int64_t iw = w0 + kw * g.dilation[2];
                            *dst++ = iw >= 0 && iw < g.in[2] ? line[iw] : 0.0f;
                        }
                    }
                }
            }
        }
    }

    /// One input channel per group: a direct loop is cheaper than im2col. Each kernel tap adds
    /// a shifted, scaled input row to an output row; the valid range of the row is computed
    /// once per tap so the inner loop has no bounds checks.
    /// What follows a convolution's sums on each channel's row: the bias (n values, one per
    /// channel), then an absorbed batch norm's scale and shift, then its silu.
    struct ChannelFinish {
        const float* bias = nullptr;
        const float* scale = nullptr;
        const float* shift = nullptr;
        bool silu = false;

        void apply(float* row, std::int64_t count, std::int64_t channel) const {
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
    };

    static void depthwise(const Tensor& x, const Tensor& w, Tensor& out, const Geometry& g, std::int64_t multiplier,
                          const ChannelFinish& finish) {
        const std::int64_t n = x.shape[0];
        const std::int64_t cin = x.shape[1];
        const std::int64_t cout = cin * multiplier;
        const std::int64_t kCount = g.kernelCount();
        parallelFor(n * cout, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t row = begin; row < end; ++row) {
                const std::int64_t img = row / cout;
                const std::int64_t o = row % cout;
                const float* src = x.f() + (img * cin + o / multiplier) * g.inCount();
                const float* wk = w.f() + o * kCount;
                float* dst = out.f() + row * g.outCount();
                if (g.in[0] * g.in[1] * g.out[0] * g.out[1] * g.kernel[0] * g.kernel[1] == 1 && g.stride[2] == 1) {
                    depthwiseLine(src, g, wk, dst);
                    finish.apply(dst, g.outCount(), o);
                    continue;
                }
                std::fill(dst, dst + g.outCount(), 0.0f);
                for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                    // Output columns whose input column ow*s + kw*d - before lies inside [0, in).
                    const std::int64_t shift = kw * g.dilation[2] - g.before[2];
                    std::int64_t lo = shift >= 0 ? 0 : (-shift + g.stride[2] - 1) / g.stride[2];
                    std::int64_t hi = g.in[2] - shift <= 0 ? 0 : (g.in[2] - shift - 1) / g.stride[2] + 1;
                    hi = std::min(hi, g.out[2]);
                    if (lo >= hi) continue;
                    for (std::int64_t od = 0; od < g.out[0]; ++od) {
                        for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
                            const std::int64_t id = od * g.stride[0] + kd * g.dilation[0] - g.before[0];
                            if (id < 0 || id >= g.in[0]) continue;
                            for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                                float* line = dst + (od * g.out[1] + oh) * g.out[2];
                                for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                                    const std::int64_t ih = oh * g.stride[1] + kh * g.dilation[1] - g.before[1];
                                    if (ih < 0 || ih >= g.in[1]) continue;
                                    const float wv = wk[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
                                    const float* in = src + (id * g.in[1] + ih) * g.in[2] + shift;
                                    if (g.stride[2] == 1) {
                                        for (std::int64_t ow = lo; ow < hi; ++ow) line[ow] += in[ow] * wv;
                                    } else {
                                        const std::int64_t s = g.stride[2];
                                        for (std::int64_t ow = lo; ow < hi; ++ow) line[ow] += in[ow * s] * wv;
                                    }
                                }
                            }
                        }
                    }
                }
                finish.apply(dst, g.outCount(), o);
            }
        });
    }

    /// A 1-D filter of stride one over one channel: sixteen outputs at a time stay in registers
    /// while every tap adds its shifted input, instead of a pass over the output per tap. The
    /// taps are added in the same order either way.
    static void depthwiseLine(const float* in, const Geometry& g, const float* wk, float* dst) {
        const std::int64_t taps = g.kernel[2], d = g.dilation[2], before = g.before[2], width = g.in[2], outputs = g.out[2];
        const auto edge = [&](std::int64_t ow) {
            float acc = 0.0f;
            for (std::int64_t k = 0; k < taps; ++k) {
                const std::int64_t iw = ow + k * d - before;
                if (iw >= 0 && iw < width) acc += in[iw] * wk[k];
            }
            dst[ow] = acc;
        };
        // Outputs whose taps all lie inside the input.
        const std::int64_t lo = std::min(before, outputs);
        const std::int64_t hi = std::max(lo, std::min(outputs, width - (taps - 1) * d + before));
        for (std::int64_t ow = 0; ow < lo; ++ow) edge(ow);
        constexpr std::int64_t lanes = 16;
        std::int64_t ow = lo;
        for (; ow + lanes <= hi; ow += lanes) {
            float acc[lanes] = {};
            for (std::int64_t k = 0; k < taps; ++k) {
                const float wv = wk[k];
                const float* from = in + ow + k * d - before;
                for (std::int64_t j = 0; j < lanes; ++j) acc[j] += from[j] * wv;
            }
            std::copy_n(acc, lanes, dst + ow);
        }
        for (; ow < outputs; ++ow) edge(ow);
    }

    ValueRef x_, weight_, bias_, out_;
    SpatialParams params_;
    std::int64_t groups_ = 1;
    compute::PreparedWeights prepared_;
    compute::Bfloat16Convolution direct_;
    std::vector<std::uint16_t> planarWeights_;  // BF16 [cout, cin x taps] for planarProduct
    Epilogue epilogue_;                         // what the members below apply, as the passes gave it
    ValueRef residual_ = kNoValue;              // an absorbed add's other addend
    ValueRef timeMajorShortcut_ = kNoValue;     // the same, added to the time-major result
    std::vector<RowNormalisation> norms_;       // absorbed layer norms of that sum, each of the one before
    bool relu_ = false;                         // an absorbed activation
    std::int64_t depthwiseChannels_ = 0;        // output channels of constant depthwise weights
    std::vector<float> channelScale_, channelShift_;  // an absorbed batch norm (takeChannelAffine)
    bool channelSilu_ = false;                  // and a silu after it
    bool inputSwapped_ = false;                 // x stored [N, T, C] (rank 3), labelled [N, C, T]
    bool outputSwapped_ = false;                // the result stored [N, T, C], for the transpose after it
    bool gated_ = false;                        // an absorbed gated linear unit halves the channels
    Shape weightShape_;
    bool channelsLast_ = false;
};

class ConvTranspose : public Operation {
public:
    explicit ConvTranspose(OpBuilder& b) {
        x_ = b.input("x");
        weight_ = b.input("weight");
        bias_ = b.optionalInput("bias");
        params_ = readSpatial(b, false);
        groups_ = b.intParam("groups", 1);
        hasOutputShape_ = b.has("output_shape");
        outputShape_ = b.intsParam("output_shape", std::vector<std::int64_t>{});
        out_ = b.output(0);
        if (groups_ < 1) b.fail("groups must be positive");
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        const Tensor w = asFloat(c.get(weight_));
        if (x.rank() != w.rank() || x.rank() < 3 || x.rank() > 5) throw OpFailure("conv_transpose shapes " + shapeText(x.shape) + ", " + shapeText(w.shape));
        const std::int64_t n = x.shape[0], cin = x.shape[1], g = groups_;
        if (cin % g != 0 || w.shape[0] != cin) throw OpFailure("weight " + shapeText(w.shape) + " does not fit input " + shapeText(x.shape));
        const std::int64_t cig = cin / g;
        const std::int64_t cog = w.shape[1];
        const std::int64_t cout = cog * g;
        const std::size_t spatial = x.shape.size() - 2;
        Geometry geo;
        std::int64_t full[3] = {1, 1, 1};
        std::int64_t crop[3] = {0, 0, 0};
        for (std::size_t k = 0; k < spatial; ++k) {
            const std::size_t i = 3 - spatial + k;
            geo.in[i] = x.shape[2 + k];
            geo.kernel[i] = w.shape[2 + k];
            geo.stride[i] = params_.strides.empty() ? 1 : params_.strides.at(k);
            geo.dilation[i] = params_.dilations.empty() ? 1 : params_.dilations.at(k);
            if (geo.stride[i] < 1 || geo.dilation[i] < 1 || geo.kernel[i] < 1) {
                throw OpFailure("strides, dilations and kernel sizes must be positive");
            }
            full[i] = (geo.in[i] - 1) * geo.stride[i] + (geo.kernel[i] - 1) * geo.dilation[i] + 1;
            std::int64_t before = 0, after = 0;
            if (params_.padType == "custom") {
                if (params_.pad.size() != 2 * spatial) throw OpFailure("custom padding needs two entries per spatial dimension");
                before = params_.pad[2 * k];
                after = params_.pad[2 * k + 1];
            } else if (params_.padType == "same" || params_.padType == "same_lower") {
                const std::int64_t total = std::max<std::int64_t>(0, full[i] - geo.in[i] * geo.stride[i]);
                before = params_.padType == "same" ? total / 2 : total - total / 2;
                after = total - before;
            }
            if (before < 0 || after < 0) throw OpFailure("negative padding");
            crop[i] = before;
            geo.out[i] = full[i] - before - after;
            if (hasOutputShape_ && outputShape_.size() >= spatial) {
                geo.out[i] = outputShape_[outputShape_.size() - spatial + k];
            }
            if (geo.out[i] < 0) throw OpFailure("conv_transpose output would be empty");
        }
        const std::int64_t kCount = geo.kernelCount();
        const std::int64_t iCount = geo.inCount();
        const std::int64_t fCount = full[0] * full[1] * full[2];
        Shape shape{n, cout};
        for (std::size_t k = 0; k < spatial; ++k) shape.push_back(geo.out[3 - spatial + k]);
        Tensor out = Tensor::zeros(x.dtype, shape);
        // The product overwrites cols entirely (beta 0); the full image is cleared below for every
        // image and group, so neither needs clearing here.
        const std::shared_ptr<Buffer> colsBuffer = Buffer::allocate(cog * kCount * iCount);
        const std::shared_ptr<Buffer> fullBuffer = Buffer::allocate(cog * fCount);
        float* const cols = static_cast<float*>(colsBuffer->data());
        float* const fullImage = static_cast<float*>(fullBuffer->data());
        for (std::int64_t img = 0; img < n; ++img) {
            for (std::int64_t grp = 0; grp < g; ++grp) {
                // cols[(oc, k), i] = sum over ic of w[ic, oc, k] * x[ic, i]
                gemm(true, false, cog * kCount, iCount, cig, 1.0f, w.f() + grp * cig * cog * kCount, cog * kCount,
                     x.f() + (img * cin + grp * cig) * iCount, iCount, 0.0f, cols, iCount);
                std::fill(fullImage, fullImage + cog * fCount, 0.0f);
                for (std::int64_t oc = 0; oc < cog; ++oc) {
                    for (std::int64_t k = 0; k < kCount; ++k) {
                        const std::int64_t kw = k % geo.kernel[2];
                        const std::int64_t kh = (k / geo.kernel[2]) % geo.kernel[1];
                        const std::int64_t kd = k / (geo.kernel[2] * geo.kernel[1]);
                        const float* src = cols + (oc * kCount + k) * iCount;
                        float* dst = fullImage + oc * fCount;
                        for (std::int64_t id = 0; id < geo.in[0]; ++id) {
                            for (std::int64_t ih = 0; ih < geo.in[1]; ++ih) {
                                for (std::int64_t iw = 0; iw < geo.in[2]; ++iw) {
                                    const std::int64_t fd = id * geo.stride[0] + kd * geo.dilation[0];
                                    const std::int64_t fh = ih * geo.stride[1] + kh * geo.dilation[1];
                                    const std::int64_t fw = iw * geo.stride[2] + kw * geo.dilation[2];
                                    dst[(fd * full[1] + fh) * full[2] + fw] += src[(id * geo.in[1] + ih) * geo.in[2] + iw];
                                }
                            }
                        }
                    }
                }
                for (std::int64_t oc = 0; oc < cog; ++oc) {
                    float* dst = out.f() + (img * cout + grp * cog + oc) * geo.outCount();
                    const float* src = fullImage + oc * fCount;
                    for (std::int64_t od = 0; od < geo.out[0]; ++od) {
                        for (std::int64_t oh = 0; oh < geo.out[1]; ++oh) {
                            for (std::int64_t ow = 0; ow < geo.out[2]; ++ow) {
                                const std::int64_t fd = od + crop[0], fh = oh + crop[1], fw = ow + crop[2];
                                if (fd < full[0] && fh < full[1] && fw < full[2]) {
                                    dst[(od * geo.out[1] + oh) * geo.out[2] + ow] = src[(fd * full[1] + fh) * full[2] + fw];
                                }
                            }
                        }
                    }
                }
            }
        }
        if (bias_ != kNoValue) {
            const Tensor bias = asFloat(c.get(bias_));
            if (bias.count() != cout) throw OpFailure("bias does not match the output channels");
            for (std::int64_t row = 0; row < n * cout; ++row) {
                for (std::int64_t k = 0; k < geo.outCount(); ++k) out.f()[row * geo.outCount() + k] += bias.f()[row % cout];
            }
        }
        c.set(out_, std::move(out));
    }

private:
    ValueRef x_, weight_, bias_, out_;
    SpatialParams params_;
    std::int64_t groups_ = 1;
    bool hasOutputShape_ = false;
    std::vector<std::int64_t> outputShape_;
};

enum class Pool { max, avg, l2 };

class Pooling : public Operation {
public:
    Pooling(OpBuilder& b, Pool kind) : kind_(kind) {
        x_ = b.input("x");
        kernel_ = b.intsParam("kernel_sizes");
        params_ = readSpatial(b, true);
        excludePadding_ = kind == Pool::avg && b.boolParam("exclude_padding_from_average", false);
        out_ = b.output(0);
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        const Geometry g = geometry(x.shape, kernel_, params_);
        Tensor out = Tensor::make(x.dtype, outputShape(x.shape, x.shape[1], g));
        const std::int64_t planes = x.shape[0] * x.shape[1];
        if (kind_ == Pool::max && g.in[0] * g.in[1] == 1 && g.kernel[0] * g.kernel[1] == 1 && g.before[2] == 0 &&
            (g.out[2] - 1) * g.stride[2] + g.kernel[2] <= g.in[2]) {
            maxPoolRows(x.f(), out.f(), planes, g);
            c.set(out_, std::move(out));
            return;
        }
        parallelFor(planes, 1, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t p = begin; p < end; ++p) {
                const float* src = x.f() + p * g.inCount();
                float* dst = out.f() + p * g.outCount();
                for (std::int64_t od = 0; od < g.out[0]; ++od) {
                    for (std::int64_t oh = 0; oh < g.out[1]; ++oh) {
                        for (std::int64_t ow = 0; ow < g.out[2]; ++ow) {
                            double acc = kind_ == Pool::max ? -std::numeric_limits<double>::infinity() : 0.0;
                            std::int64_t inside = 0;
                            std::int64_t window = 0;
                            for (std::int64_t kd = 0; kd < g.kernel[0]; ++kd) {
                                const std::int64_t id = od * g.stride[0] + kd - g.before[0];
                                for (std::int64_t kh = 0; kh < g.kernel[1]; ++kh) {
                                    const std::int64_t ih = oh * g.stride[1] + kh - g.before[1];
                                    for (std::int64_t kw = 0; kw < g.kernel[2]; ++kw) {
                                        const std::int64_t iw = ow * g.stride[2] + kw - g.before[2];
                                        // Cells past the padded input (ceil mode) do not count at all.
                                        if (id >= g.in[0] + g.after[0] || ih >= g.in[1] + g.after[1] || iw >= g.in[2] + g.after[2]) continue;
                                        ++window;
                                        if (id < 0 || id >= g.in[0] || ih < 0 || ih >= g.in[1] || iw < 0 || iw >= g.in[2]) continue;
                                        const double v = src[(id * g.in[1] + ih) * g.in[2] + iw];
                                        ++inside;
                                        if (kind_ == Pool::max) acc = std::max(acc, v);
                                        else if (kind_ == Pool::avg) acc += v;
                                        else acc += v * v;
                                    }
                                }
                            }
                            double result = acc;
                            if (kind_ == Pool::avg) result = acc / static_cast<double>(std::max<std::int64_t>(1, excludePadding_ ? inside : window));
                            if (kind_ == Pool::l2) result = std::sqrt(acc);
                            dst[(od * g.out[1] + oh) * g.out[2] + ow] = static_cast<float>(result);
                        }
                    }
                }
            }
        });
        c.set(out_, std::move(out));
    }

private:
    /// Max pooling along rows whose windows all lie inside the input (a 1-D valid pooling, such
    /// as after a filterbank over a waveform): one pass per tap over the output row, with no
    /// bounds to check, which the compiler vectorises. A NaN input is skipped as in the general
    /// loop.
    static void maxPoolRows(const float* x, float* out, std::int64_t planes, const Geometry& g) {
        const std::int64_t in = g.in[2], count = g.out[2], stride = g.stride[2], kernel = g.kernel[2];
        parallelFor(planes, std::max<std::int64_t>(1, (std::int64_t{1} << 14) / std::max<std::int64_t>(in, 1)),
                    [&](std::int64_t begin, std::int64_t end) {
                        for (std::int64_t p = begin; p < end; ++p) {
                            const float* src = x + p * in;
                            float* dst = out + p * count;
                            std::fill(dst, dst + count, -std::numeric_limits<float>::infinity());
                            for (std::int64_t k = 0; k < kernel; ++k) {
                                const float* tap = src + k;
                                for (std::int64_t o = 0; o < count; ++o) {
                                    const float v = tap[o * stride];
                                    dst[o] = dst[o] < v ? v : dst[o];
                                }
                            }
                        }
                    });
    }

    Pool kind_;
    ValueRef x_, out_;
    std::vector<std::int64_t> kernel_;
    SpatialParams params_;
    bool excludePadding_ = false;
};

/// Source position of output index i for a resize, per sampling rule.
double samplePosition(const std::string& rule, std::int64_t i, std::int64_t in, std::int64_t out) {
    const double di = static_cast<double>(i);
    const double xin = static_cast<double>(in);
    const double xout = static_cast<double>(out);
    if (rule == "STRICT_ALIGN_CORNERS" || rule == "align_corners") return out > 1 ? di * (xin - 1) / (xout - 1) : 0.0;
    if (rule == "ALIGN_CORNERS") return out > 1 ? di * (xin - 1) / (xout - 1) : (xin - 1) / 2;
    if (rule == "UNALIGN_CORNERS" || rule == "half_pixel") return (di + 0.5) * xin / xout - 0.5;
    if (rule == "OFFSET_CORNERS") {
        const double delta = std::max(1.0, xin - 1) / xout;
        return delta / 2 + di * delta;
    }
    if (rule == "asymmetric") return di * xin / xout;
    return out > 1 ? di * (xin - xin / xout) / (xout - 1) : 0.0;  // DEFAULT
}

Tensor resize2d(const Tensor& x0, std::int64_t outH, std::int64_t outW, bool nearest, const std::string& rule,
                double scaleH, double scaleW) {
    const Tensor x = asFloat(x0);
    if (x.rank() < 2) throw OpFailure("resizing needs rank 2 or more");
    const std::int64_t h = x.shape[x.shape.size() - 2];
    const std::int64_t w = x.shape.back();
    if (outH < 0 || outW < 0 || outH > (1 << 20) || outW > (1 << 20)) throw OpFailure("invalid output size");
    Shape shape = x.shape;
    shape[shape.size() - 2] = outH;
    shape.back() = outW;
    Tensor out = Tensor::make(x.dtype, shape);
    const std::int64_t planes = h * w == 0 ? 0 : x.count() / (h * w);
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* src = x.f() + p * h * w;
        float* dst = out.f() + p * outH * outW;
        for (std::int64_t i = 0; i < outH; ++i) {
            for (std::int64_t j = 0; j < outW; ++j) {
                if (nearest) {
                    const std::int64_t si = std::min<std::int64_t>(h - 1, static_cast<std::int64_t>(std::floor(i / scaleH)));
                    const std::int64_t sj = std::min<std::int64_t>(w - 1, static_cast<std::int64_t>(std::floor(j / scaleW)));
                    dst[i * outW + j] = src[si * w + sj];
                    continue;
                }
                const double y = std::clamp(samplePosition(rule, i, h, outH), 0.0, static_cast<double>(h - 1));
                const double xx = std::clamp(samplePosition(rule, j, w, outW), 0.0, static_cast<double>(w - 1));
                const std::int64_t y0 = static_cast<std::int64_t>(std::floor(y));
                const std::int64_t x0i = static_cast<std::int64_t>(std::floor(xx));
                const std::int64_t y1 = std::min(y0 + 1, h - 1);
                const std::int64_t x1 = std::min(x0i + 1, w - 1);
                const double fy = y - y0;
                const double fx = xx - x0i;
                const double top = src[y0 * w + x0i] * (1 - fx) + src[y0 * w + x1] * fx;
                const double bottom = src[y1 * w + x0i] * (1 - fx) + src[y1 * w + x1] * fx;
                dst[i * outW + j] = static_cast<float>(top * (1 - fy) + bottom * fy);
            }
        }
    }
    return out;
}

}  // namespace

namespace {

// The operations of this family, one named factory each.
struct ConvolutionOps {
    static std::unique_ptr<Operation> upsampleNearestNeighborOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const float sh = b.floatParam("scale_factor_height", 1.0f);
        const float sw = b.floatParam("scale_factor_width", 1.0f);
        if (!(sh > 0.0f) || !(sw > 0.0f)) b.fail("scale factors must be positive");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            if (in.rank() < 2) throw OpFailure("upsampling needs rank 2 or more");
            const auto h = static_cast<std::int64_t>(std::floor(in.shape[in.shape.size() - 2] * static_cast<double>(sh)));
            const auto w = static_cast<std::int64_t>(std::floor(in.shape.back() * static_cast<double>(sw)));
            c.set(out, resize2d(in, h, w, true, "", sh, sw));
        });
    }
    static std::unique_ptr<Operation> upsampleBilinearOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const float sh = b.floatParam("scale_factor_height", 1.0f);
        const float sw = b.floatParam("scale_factor_width", 1.0f);
        const bool alignCorners = b.boolParam("align_corners", true);
        const bool halfPixel = b.boolParam("half_pixel_centers", !alignCorners);
        if (!(sh > 0.0f) || !(sw > 0.0f)) b.fail("scale factors must be positive");
        const std::string rule = alignCorners ? "align_corners" : halfPixel ? "half_pixel" : "asymmetric";
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            if (in.rank() < 2) throw OpFailure("upsampling needs rank 2 or more");
            const auto h = static_cast<std::int64_t>(std::floor(in.shape[in.shape.size() - 2] * static_cast<double>(sh)));
            const auto w = static_cast<std::int64_t>(std::floor(in.shape.back() * static_cast<double>(sw)));
            c.set(out, resize2d(in, h, w, false, rule, sh, sw));
        });
    }
    static std::unique_ptr<Operation> resizeBilinearOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t th = b.intParam("target_size_height", 1);
        const std::int64_t tw = b.intParam("target_size_width", 1);
        const std::string rule = b.stringParam("sampling_mode", std::string("DEFAULT"));
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) { c.set(out, resize2d(c.get(x), th, tw, false, rule, 1, 1)); });
    }
    static std::unique_ptr<Operation> resizeNearestNeighborOp(OpBuilder& b) {
        const ValueRef x = b.input("x");
        const std::int64_t th = b.intParam("target_size_height");
        const std::int64_t tw = b.intParam("target_size_width");
        const ValueRef out = b.output(0);
        return makeOp([=](ExecutionContext& c) {
            const Tensor& in = c.get(x);
            if (in.rank() < 2) throw OpFailure("resizing needs rank 2 or more");
            const double sh = static_cast<double>(th) / static_cast<double>(std::max<std::int64_t>(1, in.shape[in.shape.size() - 2]));
            const double sw = static_cast<double>(tw) / static_cast<double>(std::max<std::int64_t>(1, in.shape.back()));
            c.set(out, resize2d(in, th, tw, true, "", sh, sw));
        });
    }
};

}  // namespace

OpTable convolutionOps() {
    return {
        {"conv", [](OpBuilder& b) { return std::make_unique<Conv>(b); }},
        {"conv_transpose", [](OpBuilder& b) { return std::make_unique<ConvTranspose>(b); }},
        {"max_pool", [](OpBuilder& b) { return std::make_unique<Pooling>(b, Pool::max); }},
        {"avg_pool", [](OpBuilder& b) { return std::make_unique<Pooling>(b, Pool::avg); }},
        {"l2_pool", [](OpBuilder& b) { return std::make_unique<Pooling>(b, Pool::l2); }},
        {"upsample_nearest_neighbor", ConvolutionOps::upsampleNearestNeighborOp},
        {"upsample_bilinear", ConvolutionOps::upsampleBilinearOp},
        {"resize_bilinear", ConvolutionOps::resizeBilinearOp},
        {"resize_nearest_neighbor", ConvolutionOps::resizeNearestNeighborOp},
    };
}

}  // namespace coreml::mil
