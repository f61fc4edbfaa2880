#include "Platform/CoreML/Mil/Passes/Passes.hpp"

#include <algorithm>

namespace coreml::mil {

void findStateUpdatesInPlace(StepGraph& graph) {
    // A key-value cache is updated as read_state -> slice_update -> coreml_update_state (or
    // write_state) of one state. When the value read feeds only the update, and the state is
    // written with the update's result before anything else touches it, the update may write
    // into the state's buffer directly instead of copying the whole cache twice.
    auto& steps = graph.steps();
    auto readsOnce = [&](const CompiledFunction::Step& step, ValueRef r) {
        return std::count(step.inputs.begin(), step.inputs.end(), r) == 1;
    };
    for (std::size_t a = 0; a < steps.size(); ++a) {
        if (steps[a].opType != "read_state" || steps[a].outputs.size() != 1) continue;
        const int state = steps[a].state;
        const ValueRef read = steps[a].outputs[0];
        if (graph.uses(read) != 1) continue;
        for (std::size_t b = a + 1; b < steps.size(); ++b) {
            if (steps[b].state == state) break;  // the state is touched before the update
            if (std::find(steps[b].inputs.begin(), steps[b].inputs.end(), read) == steps[b].inputs.end()) continue;
            if (steps[b].opType != "slice_update" || !readsOnce(steps[b], read)) break;
            const ValueRef updated = steps[b].outputs[0];
            for (std::size_t c = b + 1; c < steps.size(); ++c) {
                if (steps[c].state != state) continue;
                const bool writes = steps[c].opType == "coreml_update_state" || steps[c].opType == "write_state";
                if (writes && std::find(steps[c].inputs.begin(), steps[c].inputs.end(), updated) != steps[c].inputs.end()) {
                    steps[b].facts.stateUpdatedInPlace = state;
                }
                break;
            }
            break;
        }
    }
}

}  // namespace coreml::mil
