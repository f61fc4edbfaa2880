#include "Platform/CoreML/Mil/Passes/Passes.hpp"

namespace coreml::mil {

void runPasses(StepGraph& graph) {
    // Merges that need the plain form of the steps they merge come before the ones that change
    // it: attention reads plain matmuls and softmaxes, the joined products plain linear layers.
    using Pass = void (*)(StepGraph&);
    static constexpr Pass passes[] = {
        removeDeadSteps,     absorbActivations,   scaleSoftmaxInputs, fuseRearrangements, fuseAttention, joinLinears,
        absorbGatedLinearUnits, absorbChannelAffines, absorbFollowingOps, absorbResidualAdds,
        limitProductsToMasks, computeReleases,    findStateUpdatesInPlace,
    };
    for (Pass pass : passes) {
        graph.refresh();
        pass(graph);
    }
    graph.refresh();
}

}  // namespace coreml::mil
