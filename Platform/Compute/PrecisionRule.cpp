#include "Platform/Compute/PrecisionRule.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

namespace compute {

namespace {

using Setting = PrecisionSwitch;

Setting setting() { return Cpu::precisionSwitch(); }

thread_local std::optional<bool> modelDecision;

}  // namespace

bool reducedPrecisionProducts() {
    if (modelDecision) return *modelDecision;
    static const bool yes = setting() != Setting::fp32 && reducedPrecisionAvailable();
    return yes;
}

bool reducedPrecisionForModel(std::int64_t weights) {
    if (setting() == Setting::fp32 || !reducedPrecisionAvailable()) return false;
    return setting() == Setting::everyModel || weights >= kReducedPrecisionLeastWeights;
}

ModelPrecisionScope::ModelPrecisionScope(bool reduced) : outer_(modelDecision) {
    modelDecision = reduced && reducedPrecisionAvailable();
}

ModelPrecisionScope::~ModelPrecisionScope() { modelDecision = outer_; }

}  // namespace compute
