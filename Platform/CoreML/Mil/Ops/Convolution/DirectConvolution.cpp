#include "Platform/CoreML/Mil/Ops/Convolution/DirectConvolution.hpp"

#include <span>

namespace coreml::mil {

DirectConvolution::DirectConvolution(OpBuilder& b, const ConvolutionArguments& arguments) : Convolution(arguments) {
    const Shape& shape = b.constantHeader(weight_).shape;
    weightShape_ = shape;
    const Tensor w = asFloat(b.constant(weight_));
    const auto along = [](const std::vector<std::int64_t>& values, std::size_t k) { return values.empty() ? 1 : values.at(k); };
    if (params_.strides.size() > 2 || params_.dilations.size() > 2) b.fail("a 2-D kernel takes two strides and two dilations");
    direct_ = compute::Bfloat16Convolution(
        w.f(), {.inChannels = shape[1], .outChannels = shape[0], .height = shape[2], .width = shape[3],
                .strideHeight = along(params_.strides, 0), .strideWidth = along(params_.strides, 1),
                .dilationHeight = along(params_.dilations, 0), .dilationWidth = along(params_.dilations, 1)});
}

/// Batch rows equal to the one before them (one chunk fed once per speaker mask) are found and
/// written by the convolution itself.
void DirectConvolution::run(ExecutionContext& c) {
    const Tensor x = asFloat(c.get(x_));
    if (x.rank() != 4) throw OpFailure("input " + shapeText(x.shape) + " and weight " + shapeText(weightShape_) + " differ in rank");
    const std::int64_t n = x.shape[0], cin = x.shape[1], cout = weightShape_[0];
    if (cin != weightShape_[1]) throw OpFailure("weight " + shapeText(weightShape_) + " does not fit input " + shapeText(x.shape) + " with 1 groups");
    const ConvolutionGeometry geo = ConvolutionGeometry::of(x.shape, Shape(weightShape_.begin() + 2, weightShape_.end()), params_);
    Tensor out = Tensor::make(x.dtype, geo.outputShape(x.shape, cout));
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

}  // namespace coreml::mil
