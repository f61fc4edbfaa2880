#pragma once

// The spatial arguments of convolutions and poolings, and the geometry they give an input.

#include "Platform/CoreML/Mil/OpBuilder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace coreml::mil {

/// Spatial parameters lifted to exactly three dimensions (missing leading ones are size 1).
struct ConvolutionGeometry {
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
    /// A 1x1 kernel of stride one without padding: every output position reads its own input.
    bool pointwise() const;

    struct Params {
        std::string padType = "valid";
        std::vector<std::int64_t> strides, dilations, pad;
        bool ceilMode = false;
    };
    /// The spatial arguments of a convolution or (`pooling`) a pooling.
    static Params read(OpBuilder& b, bool pooling);
    /// The geometry of `kernel` over input `x` ([N, C, spatial...]); throws OpFailure when they do not fit.
    static ConvolutionGeometry of(const Shape& x, const std::vector<std::int64_t>& kernel, const Params& p);
    /// [N, channels, out...] for input `x`.
    Shape outputShape(const Shape& x, std::int64_t channels) const;
};

}  // namespace coreml::mil
