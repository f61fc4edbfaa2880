#include "Platform/CoreML/Mil/Ops/Convolution/ConvolutionGeometry.hpp"

#include "Platform/CoreML/Mil/Operation.hpp"

#include <algorithm>

namespace coreml::mil {

bool ConvolutionGeometry::pointwise() const {
    return kernelCount() == 1 && stride[0] == 1 && stride[1] == 1 && stride[2] == 1 &&
           before[0] + before[1] + before[2] + after[0] + after[1] + after[2] == 0;
}

ConvolutionGeometry::Params ConvolutionGeometry::read(OpBuilder& b, bool pooling) {
    Params p;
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

ConvolutionGeometry ConvolutionGeometry::of(const Shape& x, const std::vector<std::int64_t>& kernel, const Params& p) {
    const std::size_t spatial = x.size() - 2;
    if (x.size() < 3 || spatial > 3 || kernel.size() != spatial) {
        throw OpFailure("needs 1 to 3 spatial dimensions matching the kernel, got input " + shapeText(x));
    }
    ConvolutionGeometry g;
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

Shape ConvolutionGeometry::outputShape(const Shape& x, std::int64_t channels) const {
    Shape s{x[0], channels};
    const std::size_t spatial = x.size() - 2;
    for (std::size_t k = 0; k < spatial; ++k) s.push_back(out[3 - spatial + k]);
    return s;
}

}  // namespace coreml::mil
