#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/PatchConvolution.hpp"

#include <cstdint>
#include <vector>

namespace coreml::mil {

/// A 2-D kernel in BF16 with few channels on one side (oneDNN's direct kernel wants many on
/// both): over wide images it runs with the weights on the left of the product, so that the
/// images are read and written as [C, H, W] planes; narrow images go over channels-last patches.
class PlanarConvolution : public PatchConvolution {
public:
    PlanarConvolution(OpBuilder& b, const ConvolutionArguments& arguments);

protected:
    void multiply(ExecutionContext& c, Run& r) const override;

private:
    void planarProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const float* bias, const float* residual) const;
    /// The patches of output positions [first, first + columns) of one padded BF16 image, written
    /// straight into the product's packed layout.
    static void gatherPackedPatches(const std::uint16_t* padded, std::int64_t paddedW, std::int64_t plane, const ConvolutionGeometry& g,
                                    std::int64_t depth, std::int64_t first, std::int64_t columns, std::int64_t blockElements,
                                    std::vector<std::uint16_t>& packed);

    std::vector<std::uint16_t> planarWeights_;  // BF16 [cout, cin x taps]
};

}  // namespace coreml::mil
