#include "Platform/CoreML/Mil/Ops/OpSupport.hpp"

namespace coreml::mil {

void registerConstexprOps(OpRegistry& r) { (void)r; }

}  // namespace coreml::mil
