#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/Convolution.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

namespace coreml::mil {

/// A convolution with prepared (converted once) weights: out = W x patches, in tiles of output
/// positions that stay in cache. Each tile gathers its positions' patches (one row of cin x taps
/// values per position), multiplies them on its own thread and writes the channels back in
/// place, so no image-sized column matrix is ever built or transposed. A 1-D or 2-D kernel runs
/// over the image turned channels-last, whose patches are runs of whole pixels (and then writes
/// its output in a pass of its own); a 3-D kernel gathers from the channel planes.
class PatchConvolution : public Convolution {
public:
    enum class Layout { channelsLast, channelsFirst };
    PatchConvolution(OpBuilder& b, const ConvolutionArguments& arguments, Layout layout);
    void run(ExecutionContext& c) override;

protected:
    bool writesOutputPass() const override { return channelsLast_; }
    /// The product of run `r` written into r.out (its bias added).
    virtual void multiply(ExecutionContext& c, Run& r) const;

    compute::PreparedWeights prepared_;

private:
    void channelsLastProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const Repeats& repeats, const float* bias,
                             const float* shortcut) const;
    void channelsFirstProduct(const Tensor& x, Tensor& out, const ConvolutionGeometry& geo, const Repeats& repeats,
                              const float* bias) const;
    /// patches[r, (kh, kw, c)] for the output positions [first, first + rows) of one channels-last
    /// 1-D or 2-D image.
    static void gatherPixelPatches(const float* pixels, std::int64_t channels, const ConvolutionGeometry& g, std::int64_t first,
                                   std::int64_t rows, float* patches);
    /// patches[r, (c, kd, kh, kw)] for the output positions [first, first + rows) of one image.
    static void gatherPatches(const float* image, std::int64_t channels, const ConvolutionGeometry& g, std::int64_t first,
                              std::int64_t rows, float* patches);

    bool channelsLast_ = false;
};

}  // namespace coreml::mil
