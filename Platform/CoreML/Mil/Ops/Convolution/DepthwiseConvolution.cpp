#include "Platform/CoreML/Mil/Ops/Convolution/DepthwiseConvolution.hpp"

#include <algorithm>

namespace coreml::mil {

DepthwiseConvolution::DepthwiseConvolution(OpBuilder& b, const ConvolutionArguments& arguments) : Convolution(arguments) {
    depthwiseChannels_ = b.constantHeader(weight_).shape[0];
    takeInputLayout(b);
}

bool DepthwiseConvolution::fits(const Shape& shape, const ConvolutionArguments& a) {
    if (a.groups <= 1 || shape.size() < 3 || shape[1] != 1) return false;
    // Whether the kernel is pointwise is known at load: padding to keep the size ("same") is
    // none for a 1x1 kernel of stride one, and custom padding is given.
    const std::size_t spatial = shape.size() - 2;
    bool pointwise = true;
    for (std::size_t k = 0; k < spatial; ++k) {
        if (shape[2 + k] != 1) pointwise = false;
        if (k < a.params.strides.size() && a.params.strides[k] != 1) pointwise = false;
    }
    if (a.params.padType == "custom") {
        for (std::size_t k = 0; k < std::min(a.params.pad.size(), 2 * spatial); ++k) {
            if (a.params.pad[k] != 0) pointwise = false;
        }
    }
    return !pointwise;
}

void DepthwiseConvolution::run(ExecutionContext& c) {
    const Tensor w = asFloat(c.get(weight_));
    Run r = begin(c, w.shape);
    const std::int64_t cout = r.cout;
    const Tensor channelBias = channelScale_.empty() ? Tensor{} : biasValues(c, cout);
    const ChannelFinish finish = channelFinish(cout, channelBias);
    depthwise(r.x, w, r.out, r.geo, cout / groups_, finish);
    if (bias_ != kNoValue && channelScale_.empty()) addBias(c, r.out, r.n, cout, r.geo.outCount());
    finishOutput(c, std::move(r.out));
}

/// Each kernel tap adds a shifted, scaled input row to an output row; the valid range of the row
/// is computed once per tap so the inner loop has no bounds checks.
void DepthwiseConvolution::depthwise(const Tensor& x, const Tensor& w, Tensor& out, const ConvolutionGeometry& g,
                                     std::int64_t multiplier, const ChannelFinish& finish) {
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

/// Sixteen outputs at a time stay in registers while every tap adds its shifted input, instead of
/// a pass over the output per tap. The taps are added in the same order either way.
void DepthwiseConvolution::depthwiseLine(const float* in, const ConvolutionGeometry& g, const float* wk, float* dst) {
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

}  // namespace coreml::mil
