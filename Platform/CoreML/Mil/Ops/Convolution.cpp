// Convolution family on channel-first tensors with 1 to 3 spatial dimensions: conv (one
// algorithm per file under Convolution/, chosen here at load), conv_transpose, max/avg/l2
// pooling, nearest and bilinear upsampling.

#include "Platform/CoreML/Mil/Ops/Convolution/ConvolutionGeometry.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/DepthwiseConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/DirectConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/Im2colConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/PatchConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/PlanarConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/PointwiseConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/Convolution/TransposedConvolution.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace coreml::mil {

namespace {

/// Below this many weights, or input or output channels, a spatial kernel's product stays in fp32.
constexpr std::int64_t kSpatialPreparedMinimum = 4096;
constexpr std::int64_t kSpatialPreparedChannels = 16;

/// The convolution algorithm for the weights: constant weights worth converting are prepared for
/// reduced-precision products (oneDNN's direct kernel between 2-D feature maps, products over
/// planes or patches otherwise, in BF16; products over patches or pointwise ones in int8 without
/// BF16 units); fp32 weights run depthwise or through im2col.
std::unique_ptr<Operation> makeConvolution(OpBuilder& b) {
    const ConvolutionArguments a = ConvolutionArguments::read(b);
    if (!b.isConstant(a.weight)) return std::make_unique<Im2colConvolution>(b, a);
    const Tensor& header = b.constantHeader(a.weight);
    const Shape& shape = header.shape;
    if (shape.size() < 3) b.fail("weight must have rank 3 or more");
    // A spatial kernel multiplies its weights by every output position, so a small 3x3 layer
    // between feature maps (32 x 32 channels: 9,216 weights) is still a large product. A filter
    // over a raw signal (few input channels) keeps fp32 precision.
    const std::int64_t taps = elementCount(shape) / std::max<std::int64_t>(shape[0] * shape[1], 1);
    const bool manyChannels = shape[0] >= kSpatialPreparedChannels && shape[1] >= kSpatialPreparedChannels;
    const bool spatialProduct = compute::reducedPrecisionProducts() && header.isFloat() && taps > 1 && manyChannels &&
                                elementCount(shape) >= kSpatialPreparedMinimum;
    const bool prepared = a.groups == 1 && (preparesWeights(b, a.weight) || spatialProduct);
    // Without BF16 units the products over patches and the pointwise products take int8 weights
    // (the direct and planar kernels are BF16 ones); spatial kernels only when large enough on
    // their own, as a linear layer's weights.
    if (!prepared && a.groups == 1 && compute::int8Products() && preparesProductWeights(b, a.weight)) {
        if (taps == 1) return std::make_unique<PointwiseConvolution>(b, a);
        if (shape.size() == 3 || shape.size() == 4) return std::make_unique<PatchConvolution>(b, a, PatchConvolution::Layout::channelsLast);
        return std::make_unique<PatchConvolution>(b, a, PatchConvolution::Layout::channelsFirst);
    }
    if (prepared && shape.size() == 4 && manyChannels) return std::make_unique<DirectConvolution>(b, a);
    if (prepared && (shape.size() == 3 || shape.size() == 4) && taps > 1) {
        if (shape.size() == 4 && compute::reducedPrecisionProducts()) return std::make_unique<PlanarConvolution>(b, a);
        return std::make_unique<PatchConvolution>(b, a, PatchConvolution::Layout::channelsLast);
    }
    if (prepared && taps == 1) return std::make_unique<PointwiseConvolution>(b, a);
    if (prepared) return std::make_unique<PatchConvolution>(b, a, PatchConvolution::Layout::channelsFirst);
    if (DepthwiseConvolution::fits(shape, a)) return std::make_unique<DepthwiseConvolution>(b, a);
    return std::make_unique<Im2colConvolution>(b, a);
}

enum class Pool { max, avg, l2 };

class Pooling : public Operation {
public:
    Pooling(OpBuilder& b, Pool kind) : kind_(kind) {
        x_ = b.input("x");
        kernel_ = b.intsParam("kernel_sizes");
        params_ = ConvolutionGeometry::read(b, true);
        excludePadding_ = kind == Pool::avg && b.boolParam("exclude_padding_from_average", false);
        out_ = b.output(0);
    }

    void run(ExecutionContext& c) override {
        const Tensor x = asFloat(c.get(x_));
        const ConvolutionGeometry g = ConvolutionGeometry::of(x.shape, kernel_, params_);
        Tensor out = Tensor::make(x.dtype, g.outputShape(x.shape, x.shape[1]));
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
    static void maxPoolRows(const float* x, float* out, std::int64_t planes, const ConvolutionGeometry& g) {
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
    ConvolutionGeometry::Params params_;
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
        {"conv", makeConvolution},
        {"conv_transpose", [](OpBuilder& b) { return std::make_unique<TransposedConvolution>(b); }},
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
