#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/Convolution.hpp"

namespace coreml::mil {

/// One input channel per group (constant weights [C x multiplier, 1, kernel...]): a direct loop
/// is cheaper than im2col. It applies an absorbed batch norm (and the silu after it) in the pass
/// that writes each channel's row.
class DepthwiseConvolution : public Convolution {
public:
    DepthwiseConvolution(OpBuilder& b, const ConvolutionArguments& arguments);
    void run(ExecutionContext& c) override;

    /// Whether constant weights of `shape` with `arguments` make a depthwise convolution that is
    /// not a plain per-channel scaling (a 1x1 kernel of stride one without padding).
    static bool fits(const Shape& shape, const ConvolutionArguments& arguments);

    /// out = the depthwise convolution of x with weights w ([cin x multiplier, 1, kernel...]),
    /// each row finished by `finish` as it is written.
    static void depthwise(const Tensor& x, const Tensor& w, Tensor& out, const ConvolutionGeometry& g, std::int64_t multiplier,
                          const ChannelFinish& finish);

private:
    /// A 1-D filter of stride one over one channel, sixteen outputs at a time in registers.
    static void depthwiseLine(const float* in, const ConvolutionGeometry& g, const float* wk, float* dst);
};

}  // namespace coreml::mil
