#include "Platform/CoreML/Mil/Ops/Convolution/Im2colConvolution.hpp"

#include "Platform/CoreML/Mil/Ops/Convolution/DepthwiseConvolution.hpp"

#include <algorithm>

namespace coreml::mil {

Im2colConvolution::Im2colConvolution(OpBuilder& b, const ConvolutionArguments& arguments) : Convolution(arguments) {
    if (b.isConstant(weight_)) {
        const Shape& shape = b.constantHeader(weight_).shape;
        if (groups_ > 1 && shape[1] == 1) depthwiseChannels_ = shape[0];
    }
    takeInputLayout(b);
}

void Im2colConvolution::run(ExecutionContext& c) {
    const Tensor w = asFloat(c.get(weight_));
    Run r = begin(c, w.shape);
    const Tensor& x = r.x;
    const ConvolutionGeometry& geo = r.geo;
    const std::int64_t g = groups_, n = r.n, cin = r.cin, cout = r.cout;
    const std::int64_t cig = cin / g;
    const std::int64_t cog = cout / g;
    const std::int64_t kCount = geo.kernelCount();
    const std::int64_t oCount = geo.outCount();
    const std::int64_t iCount = geo.inCount();
    const bool pointwise = geo.pointwise();
    // The bias, then an absorbed batch norm and silu, applied to each row as it is written.
    const Tensor channelBias = channelScale_.empty() ? Tensor{} : biasValues(c, cout);
    const ChannelFinish finish = channelFinish(cout, channelBias);
    if (cig == 1 && g > 1 && !pointwise) {
        DepthwiseConvolution::depthwise(x, w, r.out, geo, cog, finish);
        if (bias_ != kNoValue && channelScale_.empty()) addBias(c, r.out, n, cout, oCount);
        finishOutput(c, std::move(r.out));
        return;
    }
    const Repeats repeats = findRepeats(x, cin * iCount);
    // im2col writes every element, so the scratch need not be cleared; a recycled mapping also
    // spares faulting in fresh pages on every prediction.
    const std::shared_ptr<Buffer> cols = pointwise ? nullptr : Buffer::allocate(cig * kCount * oCount);
    for (const std::int64_t img : repeats.distinct) {
        for (std::int64_t grp = 0; grp < g; ++grp) {
            const float* image = x.f() + (img * cin + grp * cig) * iCount;
            const float* rhs = image;
            if (!pointwise) {
                float* scratch = static_cast<float*>(cols->data());
                im2col(image, cig, geo, scratch);
                rhs = scratch;
            }
            float* result = r.out.f() + (img * cout + grp * cog) * oCount;
            gemm(false, false, cog, oCount, cig * kCount, 1.0f, w.f() + grp * cog * cig * kCount, cig * kCount, rhs, oCount, 0.0f,
                 result, oCount);
        }
    }
    copyRepeats(repeats, r.out, cout * oCount);
    if (!channelScale_.empty()) {
        parallelFor(n * cout, 1, [&](std::int64_t b0, std::int64_t e0) {
            for (std::int64_t row = b0; row < e0; ++row) finish.apply(r.out.f() + row * oCount, oCount, row % cout);
        });
    } else if (bias_ != kNoValue) {
        addBias(c, r.out, n, cout, oCount);
    }
    finishOutput(c, std::move(r.out));
}

void Im2colConvolution::im2col(const float* image, std::int64_t channels, const ConvolutionGeometry& g, float* cols) {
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

}  // namespace coreml::mil
