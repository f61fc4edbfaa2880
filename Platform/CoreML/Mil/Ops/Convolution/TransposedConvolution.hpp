#pragma once

#include "Platform/CoreML/Mil/Ops/Convolution/ConvolutionGeometry.hpp"
#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

#include <cstdint>
#include <vector>

namespace coreml::mil {

/// conv_transpose: per image and group, the input times the weights gives every kernel tap's
/// contribution (a GEMM), which col2im adds into the full output before it is cropped.
class TransposedConvolution : public Operation {
public:
    explicit TransposedConvolution(OpBuilder& b);
    void run(ExecutionContext& c) override;

private:
    ValueRef x_, weight_, bias_, out_;
    ConvolutionGeometry::Params params_;
    std::int64_t groups_ = 1;
    bool hasOutputShape_ = false;
    std::vector<std::int64_t> outputShape_;
};

}  // namespace coreml::mil
