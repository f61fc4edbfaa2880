#include "Platform/CoreML/Mil/Ops/Convolution/TransposedConvolution.hpp"

#include <algorithm>

namespace coreml::mil {

TransposedConvolution::TransposedConvolution(OpBuilder& b) {
    x_ = b.input("x");
    weight_ = b.input("weight");
    bias_ = b.optionalInput("bias");
    params_ = ConvolutionGeometry::read(b, false);
    groups_ = b.intParam("groups", 1);
    hasOutputShape_ = b.has("output_shape");
    outputShape_ = b.intsParam("output_shape", std::vector<std::int64_t>{});
    out_ = b.output(0);
    if (groups_ < 1) b.fail("groups must be positive");
}

void TransposedConvolution::run(ExecutionContext& c) {
    const Tensor x = asFloat(c.get(x_));
    const Tensor w = asFloat(c.get(weight_));
    if (x.rank() != w.rank() || x.rank() < 3 || x.rank() > 5) throw OpFailure("conv_transpose shapes " + shapeText(x.shape) + ", " + shapeText(w.shape));
    const std::int64_t n = x.shape[0], cin = x.shape[1], g = groups_;
    if (cin % g != 0 || w.shape[0] != cin) throw OpFailure("weight " + shapeText(w.shape) + " does not fit input " + shapeText(x.shape));
    const std::int64_t cig = cin / g;
    const std::int64_t cog = w.shape[1];
    const std::int64_t cout = cog * g;
    const std::size_t spatial = x.shape.size() - 2;
    ConvolutionGeometry geo;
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

}  // namespace coreml::mil
