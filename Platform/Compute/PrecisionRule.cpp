#include "Platform/Compute/PrecisionRule.hpp"

#include "Platform/Compute/Cpu.hpp"
#include "Platform/Compute/Int8Product.hpp"
#include "Platform/Compute/PreparedWeights.hpp"

namespace compute {

namespace {

using Setting = PrecisionSwitch;

Setting setting() { return Cpu::precisionSwitch(); }

// The rule's decision for the model in hand: whether it may run in reduced precision.
thread_local std::optional<bool> modelDecision;

// Whether the processor has units for some reduced precision: BF16, else int8.
bool reducedUnits() { return reducedPrecisionAvailable() || Int8Product::available(); }

bool mayReduce() {
    if (modelDecision) return *modelDecision;
    static const bool yes = setting() != Setting::fp32 && reducedUnits();
    return yes;
}

}  // namespace

bool reducedPrecisionProducts() { return reducedPrecisionAvailable() && mayReduce(); }

bool int8Products() { return Int8Product::available() && mayReduce(); }

bool reducedPrecisionPrepared() { return reducedPrecisionProducts() || int8Products(); }

bool reducedPrecisionForModel(std::int64_t weights) {
    if (setting() == Setting::fp32 || !reducedUnits()) return false;
    return setting() == Setting::everyModel || weights >= kReducedPrecisionLeastWeights;
}

ModelPrecisionScope::ModelPrecisionScope(bool reduced) : outer_(modelDecision) {
    modelDecision = reduced && reducedUnits();
}

ModelPrecisionScope::~ModelPrecisionScope() { modelDecision = outer_; }

}  // namespace compute
