#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/PatchConvolution.hpp"

namespace coreml::mil {

/// A 1x1 kernel with prepared weights: the image's [cin, positions] planes are already op(A) of
/// a transposed product, so no patches are gathered (a kernel of stride above one still gathers
/// them). Between [N, T, C] layers (a conformer's convolution module) it reads the transpose
/// before it, or writes the one after it, in that layout itself: the product runs straight
/// between rows of T, so neither transpose costs a pass, and a gated linear unit, the shortcut
/// and layer norms after it are applied as the product's blocks finish.
class PointwiseConvolution : public PatchConvolution {
public:
    PointwiseConvolution(OpBuilder& b, const ConvolutionArguments& arguments);
    void run(ExecutionContext& c) override;

protected:
    void multiply(ExecutionContext& c, Run& r) const override;

private:
    /// The product with the input or the output time-major; false when the run does not fit.
    bool overTime(ExecutionContext& c) const;
    /// One product per image, split over the pool by the product itself, its [positions, cout]
    /// result turned into channel planes.
    void planesProduct(const Tensor& x, Tensor& out, std::int64_t positions, const std::vector<std::int64_t>& images,
                       const float* bias) const;
};

}  // namespace coreml::mil
