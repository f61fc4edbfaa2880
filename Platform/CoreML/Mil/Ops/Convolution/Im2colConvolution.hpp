#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/Convolution.hpp"

namespace coreml::mil {

/// A convolution with fp32 weights (read at run time, or too small to convert): per image and
/// group, the patches written as columns (im2col) times the weights in one product; a pointwise
/// kernel multiplies the image's planes as they are. Weights that turn out depthwise at run time
/// go to DepthwiseConvolution's kernel.
class Im2colConvolution : public Convolution {
public:
    Im2colConvolution(OpBuilder& b, const ConvolutionArguments& arguments);
    void run(ExecutionContext& c) override;

private:
    /// cols[(c, kd, kh, kw), (od, oh, ow)] for `channels` channels of one image.
    static void im2col(const float* image, std::int64_t channels, const ConvolutionGeometry& g, float* cols);
};

}  // namespace coreml::mil
