#include "Platform/Compute/PrecisionRule.hpp"

#include "Platform/Compute/PreparedWeights.hpp"

#include <cstdlib>
#include <string>

namespace compute {

namespace {

// MURMLY_COMPUTE_FP32: unset or empty follows the rule, "0" puts every model on the reduced path
// where the units are, anything else holds every model to fp32.
enum class Setting { rule, everyModel, fp32 };

Setting setting() {
    static const Setting value = [] {
        const char* text = std::getenv("MURMLY_COMPUTE_FP32");
        if (text == nullptr || *text == '\0') return Setting::rule;
        return std::string(text) == "0" ? Setting::everyModel : Setting::fp32;
    }();
    return value;
}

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
