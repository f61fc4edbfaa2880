#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

namespace coreml::mil {

void registerConvolutionOps(OpRegistry& r) { (void)r; }

}  // namespace coreml::mil
