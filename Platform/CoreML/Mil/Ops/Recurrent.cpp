#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

namespace coreml::mil {

void registerRecurrentOps(OpRegistry& r) { (void)r; }

}  // namespace coreml::mil
