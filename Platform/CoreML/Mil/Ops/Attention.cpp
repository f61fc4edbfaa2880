#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

namespace coreml::mil {

void registerAttentionOps(OpRegistry& r) { (void)r; }

}  // namespace coreml::mil
