#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/Convolution.hpp"
#include "Platform/Compute/Bfloat16Convolution.hpp"

namespace coreml::mil {

/// A 2-D kernel between feature maps in BF16 (16 or more channels in and out), run as oneDNN's
/// direct convolution, whose output pass also adds the bias, an absorbed shortcut and the relu.
class DirectConvolution : public Convolution {
public:
    DirectConvolution(OpBuilder& b, const ConvolutionArguments& arguments);
    void run(ExecutionContext& c) override;

protected:
    bool writesOutputPass() const override { return true; }
    bool gatesOutput() const override { return false; }

private:
    compute::Bfloat16Convolution direct_;
};

}  // namespace coreml::mil
